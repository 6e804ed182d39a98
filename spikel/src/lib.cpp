// NIF entries of spikel (Elixir.OrvaneCore.Snn.Native): decode the terms, call
// one kernel of snn_forward, encode the answer. The library keeps no state and
// has no resource types.
#include "nif_bind/nif_bind.hpp"

KORVEL_NIF_INIT("Elixir.OrvaneCore.Snn.Native", nullptr)
