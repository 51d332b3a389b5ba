#pragma once
// The hardware records and probe live in tarnwick/hardware/hardware.hpp; this name stays
// only until the code that still includes it has moved over.
#include "tarnwick/hardware/hardware.hpp"
