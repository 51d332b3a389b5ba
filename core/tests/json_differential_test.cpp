// Cross-checks the strict JSON reader against an independent parser on many mutated
// documents: both must accept and reject the same texts and agree on the values.
#include <gtest/gtest.h>

#include <random>

#include "tarnwick/record/record.hpp"

namespace {

using nlohmann::json;

// Numbers compare as doubles, so an integer equals the same value held as a float; integers that
// round to one double also count as equal. For objects, equal sizes plus finding each key of a in
// b is enough, because keys are unique.
bool same_value(const json& a, const json& b) {
    if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto jt = b.find(it.key());
            if (jt == b.end() || !same_value(it.value(), *jt)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

}  // namespace

TEST(JsonDifferential, MutatedDocumentsAgreeWithAnIndependentParser) {
    // The seeds cover a repeated key, a surrogate pair, integers at and just past the 64-bit
    // limits, loose whitespace and raw UTF-8.
    const std::vector<std::string> seeds = {
        R"({"a":[1,-2,3.5,1e3,"x\n\u00e9\ud83d\ude00"],"b":{"c":null,"d":true,"e":false},"a":0})",
        R"([0, -1, 12.25e-3, 18446744073709551615, 18446744073709551616, -9223372036854775808, "q\"\\/"])",
        " \n{ \"k\" : [ [ ], { } , \"\" ] }\r\n\t",
        "\"caf\xC3\xA9 \xE2\x82\xAC\"",
    };
    // Includes single bytes of multi-byte characters, so edits can also break UTF-8 sequences.
    const std::string alphabet = "{}[],:\"\\ nultrefas0123456789-+.eE/u\xC3\xA9\x80\xff\t\n";
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(20261216);
    int compared = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text = seeds[static_cast<size_t>(round) % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 3);
        // Stops on empty text, where the modulo below would divide by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t pos = rng() % text.size();
            const char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
                case 0: text[pos] = c; break;
                case 1: text.insert(text.begin() + static_cast<long>(pos), c); break;
                default: text.erase(pos, 1); break;
            }
        }
        // accept reports bad input without throwing; parse runs only on texts it accepted.
        const bool ref_ok = json::accept(text);
        auto ours = tarnwick::rec::read_json<json>(text);
        ASSERT_EQ(ours.ok(), ref_ok) << "text: " << text << "\nours: " << (ours.ok() ? "ok" : ours.error().full());
        if (ref_ok) {
            ASSERT_TRUE(same_value(*ours, json::parse(text))) << text;
            ++compared;
        } else {
            // Every failure names a position.
            ASSERT_NE(ours.error().message().find(" at line "), std::string::npos) << ours.error().message();
        }
    }
    // Guards against a run where nearly all texts are rejected and the value comparison is hardly
    // exercised.
    EXPECT_GT(compared, 100);
}
