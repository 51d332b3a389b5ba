// The parsing libraries alone on one configuration file, for bench/config_read_compare.py:
// libyaml's events pulled and dropped, toml++'s document built, nlohmann's JSON value built.
// What `validate` does beyond this is the cost of our readers.
//   config_parse_driver yaml|toml|json FILE

#include <yaml.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <iterator>
#include <string>
#include <toml++/toml.h>

namespace {

int parse_yaml(const std::string& text) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    size_t events = 0;
    for (;;) {
        yaml_event_t e;
        if (!yaml_parser_parse(&parser, &e)) {
            std::fprintf(stderr, "YAML error: %s\n", parser.problem ? parser.problem : "?");
            yaml_parser_delete(&parser);
            return 1;
        }
        const bool end = e.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&e);
        ++events;
        if (end) break;
    }
    yaml_parser_delete(&parser);
    std::printf("%zu events\n", events);
    return 0;
}

int parse_toml(const std::string& text) {
#if TOML_EXCEPTIONS
    try {
        toml::table t = toml::parse(text);
        std::printf("%zu keys at the root\n", t.size());
    } catch (const toml::parse_error& e) {
        std::fprintf(stderr, "TOML error: %s\n", std::string(e.description()).c_str());
        return 1;
    }
#else
    toml::parse_result r = toml::parse(text);
    if (!r) {
        std::fprintf(stderr, "TOML error: %s\n", std::string(r.error().description()).c_str());
        return 1;
    }
    std::printf("%zu keys at the root\n", r.table().size());
#endif
    return 0;
}

int parse_json(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) {
        std::fprintf(stderr, "JSON error\n");
        return 1;
    }
    std::printf("%zu values at the top\n", j.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s yaml|toml|json FILE\n", argv[0]);
        return 2;
    }
    // The text is held once, as the commands hold it, so that the peak is the library's.
    std::ifstream in(argv[2], std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string format = argv[1];
    if (format == "yaml") return parse_yaml(text);
    if (format == "toml") return parse_toml(text);
    if (format == "json") return parse_json(text);
    std::fprintf(stderr, "unknown format %s\n", argv[1]);
    return 2;
}
