/*
 * Checks the JSON text that serialize_detections builds: the exact layout for an empty list and
 * for one detection, then separators, escaping and a non-finite number for two.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/ai.hpp"

namespace tarnwick::cli {
namespace {

TEST(ThumbnailServices, SerializeDetections) {
    EXPECT_EQ(serialize_detections({}), "[]");
    Detection d;
    d.class_id = 16;
    d.class_name = "dog";
    d.confidence = 0.5f;
    // 0.1f is not exact in binary, so the expected 0.1 also checks that the float is not printed
    // with its widened double digits.
    d.bbox = {0.5f, 0.1f, 0.25f, 1.0f};
    EXPECT_EQ(serialize_detections({d}),
              "[\n"
              "  {\n"
              "    \"class_id\": 16,\n"
              "    \"class_name\": \"dog\",\n"
              "    \"confidence\": 0.5,\n"
              "    \"bbox\": {\n"
              "      \"x\": 0.5,\n"
              "      \"y\": 0.1,\n"
              "      \"width\": 0.25,\n"
              "      \"height\": 1.0\n"
              "    }\n"
              "  }\n"
              "]");
    Detection odd;
    odd.class_name = "a \"b\"";
    // JSON has no NaN, so the confidence must come out as null.
    odd.confidence = std::numeric_limits<float>::quiet_NaN();
    const std::string two = serialize_detections({d, odd});
    EXPECT_NE(two.find("  },\n  {\n"), std::string::npos);
    EXPECT_NE(two.find("\"class_name\": \"a \\\"b\\\"\""), std::string::npos);
    EXPECT_NE(two.find("\"confidence\": null"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::cli
