// The plane room: the ID-run plane beside each shard log, which holds the ids
// that no dense image slot can hold. Its file format and writers (idrun_file),
// its readers and merged cursor (idrun_lookup), and its run builders and dense
// gate (idrun_build). Writers work under the shard's plane mutex; a published
// snapshot never changes, so readers need no lock. It stands on runtime and
// io; the store floors and the residency room call it.
#pragma once

#include "orvane_engine/src/plane/idrun_build.hpp"
#include "orvane_engine/src/plane/idrun_file.hpp"
#include "orvane_engine/src/plane/idrun_lookup.hpp"
