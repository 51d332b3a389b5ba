#pragma once
// The thumbnail subcommand: argv into the core's thumbnail request, its events and result
// onto the console.

#include "tarnwick/base/error.hpp"
#include "tarnwick/convert/thumbnail_job.hpp"
#include "tarnwick/record/fwd.hpp"

namespace tarnwick::cli {

// The options of the core's request, plus what only the command line has.
struct ThumbnailCommand : ThumbnailRequest {
    bool ai_preprocess = false;  // accepted; the AI step it stands for is --ai-upscale
    bool verbose = false;
};
// The `thumbnail` command line.
void tarnwick_describe(rec::Fields<ThumbnailCommand>& f);

Status run_thumbnail(const ThumbnailCommand& command);

// Writes diagnostic events (DEBUG and above, every target) to standard output, one line each.
void install_event_printer();

}  // namespace tarnwick::cli
