// The engine's common headers plus GoogleTest, precompiled once for every
// test executable.
#pragma once

#include "cmake/pch/engine_pch.h"

#include <future>

#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
