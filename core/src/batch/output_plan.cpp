/*
 * Chooses where each file of a batch is written before any conversion starts, so that no two
 * outputs collide and no listed input is overwritten. plan_batch_outputs maps every input to its
 * natural path in the output tree, then settles conflicts in list order by looking for a free
 * name. plan_derived_outputs takes that finished plan and lays out a second set of files under
 * another root by the same rules. All results are indexed like the file list, so both planners
 * must be given the same list in the same order.
 */
#include "tarnwick/batch/output_plan.hpp"

#include <fmt/format.h>

#include <map>
#include <string>

#include "tarnwick/base/text.hpp"
#include "tarnwick/platform/files.hpp"

namespace fs = std::filesystem;

namespace tarnwick {

// Accepts names in any ASCII case and without a leading dot: "JPEG" is accepted, ".jpg" is not.
Result<ImageFormat> parse_target_format(std::string_view text) {
    const std::string lower = ascii_lower(text);
    if (lower == "jpg" || lower == "jpeg") return ImageFormat::Jpeg;
    if (lower == "png") return ImageFormat::Png;
    if (lower == "tif" || lower == "tiff") return ImageFormat::Tiff;
    if (lower == "webp") return ImageFormat::WebP;
    if (lower == "bmp") return ImageFormat::Bmp;
    if (lower == "gif") return ImageFormat::Gif;
    if (lower == "ico") return ImageFormat::Ico;
    return Error(fmt::format("Unsupported format: {}", display_text(text)));
}

// Compares paths component by component as they are spelled, without touching the disk. With
// input_dir "in" and file "in/a/b.png", the rest is "a/b.png", which goes under output_dir with
// the extension of the target format. A file outside input_dir, or input_dir itself, is an error.
Result<fs::path> batch_output_path(const fs::path& input_dir, const fs::path& output_dir, const fs::path& file,
                                   ImageFormat format) {
    auto in = input_dir.begin(), f = file.begin();
    for (; in != input_dir.end(); ++in, ++f) {
        if (in->empty()) continue;  // a trailing separator
        if (f == file.end() || *in != *f) return Error("Failed to calculate relative path");
    }
    fs::path rel;
    for (; f != file.end(); ++f) rel /= *f;
    if (rel.empty()) return Error("Failed to calculate relative path");
    fs::path out = output_dir / rel;
    out.replace_extension(extension_name(format));
    return out;
}

namespace {

// Names compared as the same file however they were spelled ("out/./a.webp", "out/a.webp").
fs::path name_key(const fs::path& p) {
    // If no absolute path can be formed, the path as given is normalized instead. Symbolic links
    // are not resolved, so two names reaching one file through a link stay different keys.
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return (ec ? p : abs).lexically_normal();
}

}  // namespace

// Works in two passes, because a file may only take a substitute name that no later file wants as
// its natural one. Every index ends up with an output, a refusal or a skip. For in/a.png and
// in/a.jpg converted to one format, the first keeps the natural name and the second gets a
// substitute, recorded in renamed with index 0 as owner.
BatchOutputPlan plan_batch_outputs(const fs::path& input_dir, const fs::path& output_dir,
                                   const std::vector<fs::path>& files, ImageFormat format) {
    BatchOutputPlan plan;
    plan.outputs.assign(files.size(), fs::path());
    plan.refused.assign(files.size(), std::nullopt);
    plan.skipped.assign(files.size(), false);
    const auto& key = name_key;
    std::map<fs::path, std::size_t> inputs, natural_owner, claimed;
    for (std::size_t i = 0; i < files.size(); ++i) inputs.emplace(key(files[i]), i);
    std::vector<fs::path> natural(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto out = batch_output_path(input_dir, output_dir, files[i], format);
        if (!out.ok()) {
            plan.refused[i] = std::move(out).error();
            continue;
        }
        natural[i] = std::move(out).value();
        std::error_code same_ec;
        // True when the output path already leads to the input file itself, even through a link;
        // such a file is skipped. An output that does not exist yet only sets same_ec and goes on
        // as usual.
        if (fs::equivalent(files[i], natural[i], same_ec)) {
            plan.skipped[i] = true;
            continue;
        }
        // emplace keeps the first entry, so a natural name shared by several files belongs to the
        // earliest in the list.
        natural_owner.emplace(key(natural[i]), i);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (plan.refused[i] || plan.skipped[i]) continue;
        const fs::path own = key(natural[i]);
        // A name is taken when an earlier file has it, when it is a file of the list (which must
        // not be overwritten), or when it is another file's natural name (which that file keeps
        // even though it comes later).
        auto taken = [&](const fs::path& candidate) {
            const fs::path k = key(candidate);
            // The file's own natural name does not count as reserved against it; without the k !=
            // own test every file would be renamed.
            return claimed.count(k) || inputs.count(k) || (k != own && natural_owner.count(k));
        };
        auto chosen = unique_output_path(natural[i], taken);
        if (!chosen.ok()) {
            plan.refused[i] = std::move(chosen).error().context(
                fmt::format("Output {} is also the output of another file; not converted", display_path(natural[i])));
            continue;
        }
        plan.outputs[i] = std::move(chosen).value();
        // Recorded at once so that the files after this one see the name as taken.
        claimed.emplace(key(plan.outputs[i]), i);
        if (plan.outputs[i] != natural[i]) {
            // Names the file that holds the natural name: first one given it as output, else a
            // listed input. It stays empty if neither holds it.
            std::optional<std::size_t> owner;
            if (auto it = claimed.find(own); it != claimed.end())
                owner = it->second;
            else if (auto in = inputs.find(own); in != inputs.end())
                owner = in->second;
            plan.renamed.push_back({i, natural[i], owner});
        }
    }
    return plan;
}

// Mirrors the layout of the planned outputs under root: with output_dir "out" and root "side",
// "out/a/b.webp" becomes "side/a/b.webp". The final output path is the starting point, so a rename
// made by the batch plan carries over. Refused and skipped files keep an empty path.
DerivedOutputPlan plan_derived_outputs(const BatchOutputPlan& plan, const std::vector<fs::path>& files,
                                       const fs::path& output_dir, const fs::path& root) {
    DerivedOutputPlan derived;
    derived.outputs.assign(files.size(), fs::path());
    std::vector<fs::path> natural(files.size());
    std::map<fs::path, std::size_t> outputs, inputs, natural_owner, claimed;
    for (std::size_t i = 0; i < files.size(); ++i) {
        inputs.emplace(name_key(files[i]), i);
        if (plan.refused[i] || plan.skipped[i]) continue;
        outputs.emplace(name_key(plan.outputs[i]), i);
        natural[i] = root / plan.outputs[i].lexically_relative(output_dir);
        natural_owner.emplace(name_key(natural[i]), i);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (plan.refused[i] || plan.skipped[i]) continue;
        const fs::path own = name_key(natural[i]);
        auto owner_of =
            [&](const fs::path& k) -> std::optional<std::pair<DerivedOutputPlan::Renamed::Owner, std::size_t>> {
            using O = DerivedOutputPlan::Renamed::Owner;
            // The order of these lookups decides which owner is reported when several hold the
            // name. A file's own output does not count, so with root equal to output_dir a derived
            // path can be the output it belongs to.
            if (auto it = outputs.find(k); it != outputs.end() && it->second != i)
                return std::pair{O::Output, it->second};
            if (auto it = inputs.find(k); it != inputs.end()) return std::pair{O::Input, it->second};
            if (auto it = claimed.find(k); it != claimed.end()) return std::pair{O::Derived, it->second};
            // Another file's natural derived name is reserved for it even if that file comes
            // later, as in the batch plan.
            if (auto it = natural_owner.find(k); it != natural_owner.end() && k != own)
                return std::pair{O::Derived, it->second};
            return std::nullopt;
        };
        auto chosen = unique_output_path(natural[i],
                                         [&](const fs::path& c) { return owner_of(name_key(c)).has_value(); });
        // Past every free name: the natural one, as before planning.
        derived.outputs[i] = chosen.ok() ? std::move(chosen).value() : natural[i];
        claimed.emplace(name_key(derived.outputs[i]), i);
        // A rename is listed only if a holder of the natural name can be told; falling back to the
        // natural name is not a rename.
        if (derived.outputs[i] != natural[i])
            if (auto owner = owner_of(own)) derived.renamed.push_back({i, natural[i], owner->first, owner->second});
    }
    return derived;
}


}  // namespace tarnwick
