#pragma once
// What a saved batch job asks of each of its files. Both programs that run saved jobs (the
// desktop's execute_batch_job, the command line's job-ui and job-file) take the request of
// a job's file from here, so that a job's settings are read in one place.

#include "tarnwick/convert/process_file.hpp"
#include "tarnwick/jobs/batch_job.hpp"

namespace tarnwick {

// The programs run a saved job each in its own way, and a few settings fare differently in
// them (kept as each has always run them):
// - the command line turns every photo upright and adds no watermark; the desktop follows
//   the job's auto_rotate and watermark;
// - the desktop makes its thumbnails item by item from the outputs, with the detector's
//   focus, so a job with thumbnails does no smart crop there; the command line's thumbnails
//   are a pass over the output folder afterwards and the crop stays;
// - the desktop upscales by 2 or 4 only (another factor: no upscale); the command line hands
//   the factor to the model, which refuses any other, and leaves the upscale out when the
//   size limits would undo it.
enum class SavedJobRunner { CommandLine, Desktop };

// The conversion settings and AI steps of every file of the job. Input, output and formats
// are left to the runner, which names the files and reads the format with its own messages.
ProcessFileRequest saved_job_request(const JobSettings& settings, SavedJobRunner runner);

}  // namespace tarnwick
