#pragma once
// One record reader for every file and channel format, and the JSON writers.
//
// A record is described once, by listing its keys in declaration order; the same description
// reads the record from JSON text (with " at line L column C" positions), from a parsed JSON
// tree (the desktop channel) and, through further front ends, from YAML and TOML; and writes
// it as compact or pretty JSON.
//
// Usage:
//
//   struct Output {
//       std::string format = "webp";             // defaults: the member initialisers
//       uint8_t quality = 80;
//       std::optional<std::string> custom_dir;
//       std::vector<std::string> tags;
//       static void describe(tarnwick::rec::Fields<Output>& f) {
//           f.name("OutputSettings");            // messages say "struct OutputSettings"
//           f.required("format", &Output::format);       // absent: "missing field `format`"
//           f.defaulted("quality", &Output::quality);    // absent: keeps 80
//           f.optional("custom_dir", &Output::custom_dir);  // absent or null: none
//           f.defaulted("tags", &Output::tags);
//       }
//   };
//   // A type you cannot change: a free function found by argument-dependent lookup,
//   //   void tarnwick_describe(tarnwick::rec::Fields<Other>& f) { ... }
//
//   enum class Provider { DirectML, Cpu };
//   void tarnwick_describe(tarnwick::rec::Variants<Provider>& v) {
//       v.name("ExecutionProvider").unit("DirectML", Provider::DirectML).unit("CPU", Provider::Cpu);
//   }
//
//   tarnwick::Result<Output> r = tarnwick::rec::read_json<Output>(text);   // whole text
//   tarnwick::Result<Output> t = tarnwick::rec::read_json_tree<Output>(tree); // channel value
//   tarnwick::Result<std::string> s = tarnwick::rec::write_json(value, JsonStyle::Pretty);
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
// The parts: source.hpp (the interface front ends implement), describe.hpp (Fields, Variants,
// Codec), json_text.hpp and json_tree.hpp (the JSON front ends), writer.hpp (JsonWriter).

#include "tarnwick/record/describe.hpp"
#include "tarnwick/record/json_text.hpp"
#include "tarnwick/record/json_tree.hpp"
#include "tarnwick/record/source.hpp"
#include "tarnwick/record/writer.hpp"
