// The tests' precompiled header: the product's heavy headers and GoogleTest's.
#pragma once

#include "cmake/precompiled.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
