// NIF entries of moventa (Elixir.Models.Native). The library loads with the
// entries built so far; the model compute behind them lives in moe_compute.
#include "nif_bind/nif_bind.hpp"

KORVEL_NIF_INIT("Elixir.Models.Native", nullptr)
