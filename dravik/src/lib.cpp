// NIF entries of dravik (Elixir.OrvaneCore.Shard.Native). The library loads
// with the entries built so far; the shard engine behind them lives in
// orvane_engine.
#include "nif_bind/nif_bind.hpp"

KORVEL_NIF_INIT("Elixir.OrvaneCore.Shard.Native", nullptr)
