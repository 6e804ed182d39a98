// The ID-run plane beside each shard log: its file format and writers
// (idrun_file), its readers and merged cursor (idrun_lookup), and its run
// builders and dense gate (idrun_build).
#pragma once

#include "orvane_engine/src/plane/idrun_build.hpp"
#include "orvane_engine/src/plane/idrun_file.hpp"
#include "orvane_engine/src/plane/idrun_lookup.hpp"
