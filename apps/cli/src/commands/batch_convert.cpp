#include "commands/batch_convert.hpp"

#include "tarnwick/convert/pipeline.hpp"

namespace tarnwick::cli {

Status convert_batch_file(const BatchConversion& b) {
    ConversionConfig c;
    c.input_path = b.input;
    c.output_path = b.output;
    c.target_formats = {to_output_format(b.format)};
    c.quality = b.quality;
    c.max_width = b.max_width;
    c.max_height = b.max_height;
    c.target_width = b.target_width;
    c.target_height = b.target_height;
    c.transparency_mode = b.transparency_mode;
    c.preserve_exif = b.preserve_exif;
    c.auto_rotate = b.auto_rotate;
    c.watermark = b.watermark;
    auto r = convert_image(c, nullptr);
    if (!r.ok()) return std::move(r).error();
    return {};
}

void set_batch_image_concurrency(int threads) { set_image_concurrency(threads); }

}  // namespace tarnwick::cli
