#pragma once
// One record reader for every file and channel format, and the JSON writers.
//
// A record is described once, by listing its keys in declaration order; the same description
// reads the record from JSON text (with " at line L column C" positions), from a parsed JSON
// tree (the desktop channel) and, through further front ends, from YAML and TOML; and writes
// it as compact or pretty JSON.
//
// Usage: the description is a free function declared beside the struct (in its header, with
// tarnwick/record/fwd.hpp), found by argument-dependent lookup, so any record can hold any
// other described record.
//
//   struct Output {
//       std::string format = "webp";             // defaults: the member initialisers
//       uint8_t quality = 80;
//       std::optional<std::string> custom_dir;
//       std::optional<uint64_t> threads;
//       std::vector<std::string> tags;
//   };
//   void tarnwick_describe(tarnwick::rec::Fields<Output>& f) {
//       f.name("OutputSettings");                // messages say "struct OutputSettings"
//       f.required("format", &Output::format);   // absent: "missing field `format`"
//       f.defaulted("quality", &Output::quality);        // absent: keeps 80
//       f.optional("custom_dir", &Output::custom_dir)    // absent or null: none;
//           .left_out_when_absent(&Output::custom_dir);  // the writers leave it out when none
//       f.optional("threads", &Output::threads).kind("usize");  // "..., expected usize"
//       f.defaulted("tags", &Output::tags);
//   }
//
//   // An enumeration: one table of variants (tarnwick/base/enum_table.hpp) gives its names,
//   // its parser and its record form.
//   enum class Provider { DirectML, Cpu };
//   inline constexpr auto kProviderTable = tarnwick::make_enum_table<Provider>(
//       "ExecutionProvider", {{Provider::DirectML, "DirectML"}, {Provider::Cpu, "CPU"}});
//   constexpr const auto& tarnwick_enum(Provider) { return kProviderTable; }
//   // A variant type with content: void tarnwick_describe(tarnwick::rec::Variants<Mode>& v).
//
//   tarnwick::Result<Output> r = tarnwick::rec::read_json<Output>(text);   // whole text
//   tarnwick::Result<Output> t = tarnwick::rec::read_json_tree<Output>(tree); // channel value
//   tarnwick::Result<std::string> s = tarnwick::rec::write_json(value, JsonStyle::Pretty);
//   std::string d = tarnwick::rec::debug_string(value);  // OutputSettings { format: "webp", ... }
//
// Value kinds: bool, integers of every width (range errors: "invalid value: integer `300`,
// expected u8"), float/double (any JSON number), std::string, std::filesystem::path,
// std::optional<T> (null or absent is none), std::vector<T>, std::array<T, N>, nlohmann::json and
// nlohmann::ordered_json (any value), described records, described variant types.
//
// Sorts of keys: required (absent fails), defaulted (absent keeps the default; in the array form
// a missing trailing element takes it too), optional (absent is none; in the array form it
// needs an explicit null). Unknown keys are skipped with their value; a described key given
// twice fails with "duplicate field `k`"; the first failure ends the read.
//
// The parts: fwd.hpp (what a header needs to declare a description), source.hpp (the
// interface front ends implement), describe.hpp (Fields, Variants, Codec, the debugging form),
// json_text.hpp and json_tree.hpp (the JSON front ends), writer.hpp (JsonWriter).

#include "tarnwick/record/describe.hpp"
#include "tarnwick/record/fwd.hpp"
#include "tarnwick/record/json_text.hpp"
#include "tarnwick/record/json_tree.hpp"
#include "tarnwick/record/source.hpp"
#include "tarnwick/record/writer.hpp"
