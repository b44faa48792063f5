#pragma once
// lwIP's headers and the builds' entry table, for the binding's sources
// only (they bring lwIP's macros along). Every call into lwIP goes through a
// shard's table: lwIP functions called by name would bind to shard 0.

#include "quarn_lwip_vt.h"
