/*
 * Passes the image thread count on to the conversion library, so that callers need not include the
 * pipeline header.
 */
#include "commands/batch_convert.hpp"

#include "tarnwick/convert/pipeline.hpp"

namespace tarnwick::cli {

void set_batch_image_concurrency(int threads) { set_image_concurrency(threads); }

}  // namespace tarnwick::cli
