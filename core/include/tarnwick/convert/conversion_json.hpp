#pragma once
// JSON forms of the conversion records that other records carry (saved batch jobs, desktop
// batch items), as descriptions for the record reader and writers:
//   TransparencyMode: "preserve", ... or {"flatten-custom": {"r": 1, "g": 2, "b": 3}}
//   WatermarkAnchor:  "center", "top-left", "top-right", "bottom-left", "bottom-right"
//   WatermarkConfig:  {"image_path": .., "position": .., "opacity": .., "scale_percent": ..|null}
// Include this header wherever such a record is read or written with tarnwick::rec.

#include "tarnwick/record/record.hpp"
#include "tarnwick/convert/transparency.hpp"
#include "tarnwick/convert/watermark.hpp"

namespace tarnwick {

void tarnwick_describe(rec::Variants<TransparencyMode>& v);
void tarnwick_describe(rec::Variants<WatermarkAnchor>& v);
void tarnwick_describe(rec::Fields<WatermarkConfig>& f);

}  // namespace tarnwick
