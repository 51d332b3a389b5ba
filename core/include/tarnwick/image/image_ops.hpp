#pragma once
// The image module as a whole: layouts, decoding, geometry and encoding. Include the part
// you need where one is enough.

#include "tarnwick/image/decode.hpp"
#include "tarnwick/image/encode.hpp"
#include "tarnwick/image/geometry.hpp"
#include "tarnwick/image/layout.hpp"
