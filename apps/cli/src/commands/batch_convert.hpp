#pragma once
// The image threads of the command line's batch runs.

namespace tarnwick::cli {

// Image threads per conversion (0: the library's default).
void set_batch_image_concurrency(int threads);

}  // namespace tarnwick::cli
