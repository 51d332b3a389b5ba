#pragma once
// Where each file of a folder batch is written: the output folder mirrors the input folder,
// each file under its path below the input folder with the target format's extension. The
// names of a run are worked out before anything is written, so that a run over the same
// folder gives the same names every time whatever the files' outcomes.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "tarnwick/base/error.hpp"
#include "tarnwick/image/formats.hpp"

namespace tarnwick {

// "jpg"/"jpeg", "png", "tif"/"tiff", "webp", "bmp", "gif", "ico" in any case;
// else "Unsupported format: {}" with the text as given.
Result<ImageFormat> parse_target_format(std::string_view text);

// Output path of one input: the output folder joined with the input's path below the input
// folder, the last extension replaced by the format's. Errors: "Failed to calculate relative
// path" for a file outside the input folder.
Result<std::filesystem::path> batch_output_path(const std::filesystem::path& input_dir,
                                                const std::filesystem::path& output_dir,
                                                const std::filesystem::path& file, ImageFormat format);

struct BatchOutputPlan {
    std::vector<std::filesystem::path> outputs;
    // A file that lies outside the input folder, or whose output has no free name, is refused
    // with this error instead of converted.
    std::vector<std::optional<Error>> refused;
    // A file whose output would be the file itself (converting a folder in place, the outputs
    // of an earlier run are among the inputs) is left out. Its name stays taken: no file of
    // the list is overwritten by another one's output.
    std::vector<bool> skipped;
    // A file whose natural output name was the output of an earlier file of the list (a.png
    // and a.gif to webp), or a file of the list itself, and that was given the next free
    // "_2", "_3" name instead.
    struct Renamed {
        std::size_t index;                 // the renamed file
        std::filesystem::path natural;     // the name it would have had
        std::optional<std::size_t> owner;  // the file whose output that name is, when it is one
    };
    std::vector<Renamed> renamed;
};
BatchOutputPlan plan_batch_outputs(const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
                                   const std::vector<std::filesystem::path>& files, ImageFormat format);

// Files made beside the outputs (a job's thumbnails): each output's path below `output_dir`
// moved under `root`, given a free name by the rule the outputs follow. A name is taken by
// another file's output, by a file of the list, and by an earlier or another file's natural
// derived name; a file's own output is not in the way (a root equal to the output folder
// gives the output's own name, which the output then replaces). Refused and skipped files get
// none.
struct DerivedOutputPlan {
    std::vector<std::filesystem::path> outputs;
    struct Renamed {
        std::size_t index;
        std::filesystem::path natural;
        enum class Owner { Output, Input, Derived } kind;
        std::size_t owner;  // the file whose output, input or derived file the name is
    };
    std::vector<Renamed> renamed;
};
DerivedOutputPlan plan_derived_outputs(const BatchOutputPlan& plan, const std::vector<std::filesystem::path>& files,
                                       const std::filesystem::path& output_dir, const std::filesystem::path& root);

}  // namespace tarnwick
