/*
 * Exercises the commands that choose a free output name, read and write text files, open a folder
 * or web address, and probe an image. The tests work in Scratch directories and check both the
 * returned Result and what is on disk afterwards. Text access depends on a FileAccessGrants object
 * that starts empty and is widened step by step, so the order of grants and calls inside a test
 * matters. Opening is observed through a shell script put first on PATH, which records its
 * arguments for the test to read back. The current directory and PATH belong to the whole process,
 * so the code that changes them also sets them back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "commands/commands_files.hpp"
#include "commands_test_support.hpp"
#include "file_test_util.hpp"
#include "image_test_util.hpp"
#include "tarnwick/platform/paths.hpp"

using namespace tarnwick;
using namespace tarnwick::desktop;
using namespace twk_cmd_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(UniqueOutputPath, SuffixGoesBeforeTheLastDotInTheSameFolder) {
    Scratch s;
    touch(s / "photo.webp");
    // With both photo.webp and photo_2.webp taken, the search has to go on to photo_3.webp; the
    // other names are taken once and get _2.
    touch(s / "photo_2.webp");
    touch(s / "archive.tar.gz");
    fs::create_directory(s / "notes");
    touch(s / ".hidden");
    touch(s / "trail.");
    const std::string d = s.path().string();
    struct Case {
        std::string base, expected;
    };
    // The edge cases are in the last rows: a trailing slash is dropped before the suffix is added,
    // a leading dot does not start an extension, and the final dot of "trail." is lost because the
    // extension after it is empty.
    const Case cases[] = {
        {d + "//free.png", d + "//free.png"},  // nothing there: returned byte for byte
        {d + "/photo.webp", d + "/photo_3.webp"},
        {d + "/archive.tar.gz", d + "/archive.tar_2.gz"},
        {d + "/notes", d + "/notes_2"},
        {d + "/notes/", d + "/notes_2"},
        {d + "/.hidden", d + "/.hidden_2"},
        {d + "/trail.", d + "/trail_2"},
    };
    for (const auto& c : cases) {
        auto r = generate_unique_output_path(c.base);
        ASSERT_TRUE(r.ok()) << c.base << ": " << r.error().message();
        EXPECT_EQ(*r, c.expected);
    }
    // Both paths exist, so neither can be returned unchanged, and neither ends in a name that a
    // suffix could be added to.
    EXPECT_EQ(generate_unique_output_path("/").error().message(), "Invalid path");
    EXPECT_EQ(generate_unique_output_path(d + "/..").error().message(), "Invalid filename");
}

TEST(UniqueOutputPath, BareFileNameStaysBare) {
    Scratch s;
    touch(s / "a.txt");
    const fs::path old = fs::current_path();
    fs::current_path(s.path());
    auto r = generate_unique_output_path("a.txt");
    // Put back before the first ASSERT, which leaves the test on failure and would otherwise leave
    // later tests in a deleted folder.
    fs::current_path(old);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "a_2.txt");
}

TEST(TextFiles, OnlyWhereTheUserPointedOrTheUserFolder) {
    Scratch s;
    FileAccessGrants grants;
    const fs::path outside = s / "elsewhere.txt";
    twk_test::write(outside, "secret");

    // Nothing has been granted yet, and the file exists, so the refusal comes from the missing
    // grant and not from the disk.
    auto denied = read_text_file(grants, outside.string());
    ASSERT_FALSE(denied.ok());
    EXPECT_THAT(denied.error().message(), StartsWith("Failed to read file: "));
    EXPECT_THAT(write_text_file(grants, outside.string(), "x").error().message(), StartsWith("Failed to write file: "));
    EXPECT_EQ(twk_test::slurp(outside), "secret");

    grants.grant_read(outside);
    EXPECT_EQ(*read_text_file(grants, outside.string()), "secret");
    EXPECT_FALSE(write_text_file(grants, outside.string(), "x").ok()) << "opened for reading only";

    // A folder grant covers what lies below it, not what a ".." or a link leads out to.
    fs::create_directory(s / "chosen");
    grants.grant_folder(s / "chosen");
    const fs::path nested = s / "chosen" / "deep" / "er" / "out.txt";
    // Neither "deep" nor "er" exists, so the write has to create the parents, and empty content
    // must still leave a file behind.
    ASSERT_TRUE(write_text_file(grants, nested.string(), "").ok());
    EXPECT_TRUE(fs::exists(nested));
    // This file exists one level above the granted folder, so the two refusals below cannot be
    // explained by a missing file.
    twk_test::write(s / "other.txt", "x");
    EXPECT_FALSE(read_text_file(grants, (s / "chosen" / ".." / "other.txt").string()).ok());
    fs::create_directory_symlink(s.path(), s / "chosen" / "link");
    EXPECT_FALSE(read_text_file(grants, (s / "chosen" / "link" / "other.txt").string()).ok());

    // The per-user folder is always reachable.
    auto user = app_data_dir();
    ASSERT_TRUE(user);
    const fs::path in_user = *user / "notes" / "n.txt";
    ASSERT_TRUE(write_text_file(grants, in_user.string(), "\xEF\xBB\xBFhello").ok());
    EXPECT_EQ(*read_text_file(grants, in_user.string()), "\xEF\xBB\xBFhello") << "a byte-order mark is kept";
    fs::remove_all(*user / "notes");
}

TEST(TextFiles, ReplacesWholeAndRefusesNonUtf8) {
    Scratch s;
    FileAccessGrants grants;
    const fs::path file = s / "f.txt";
    twk_test::write(file, "old content");
    grants.grant_write(file);
    // Writing nothing over 11 bytes must leave a file of length zero, with no old text remaining
    // and no execute bit for the owner.
    ASSERT_TRUE(write_text_file(grants, file.string(), "").ok());
    EXPECT_EQ(twk_test::slurp(file), "");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_exec, fs::perms::none);

    // The byte 0xFF cannot occur in UTF-8, so the read has to fail rather than hand back damaged
    // text.
    twk_test::write(file, "\xff\xfe bad");
    auto r = read_text_file(grants, file.string());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith("Failed to read file: "));
    EXPECT_THAT(read_text_file(grants, (s / "missing.txt").string()).error().message(),
                StartsWith("Failed to read file: "));
}

// A stand-in "xdg-open" on PATH that records the arguments it was given.
struct FakeOpener {
    Scratch s;
    // Read before the constructor body changes PATH; an unset variable is held as an empty string,
    // since std::string cannot be built from null.
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    FakeOpener() {
        const fs::path script = s / "xdg-open";
        // The script prints one argument per line into args.tmp and then renames it to args, so a
        // reader that sees args sees the finished list and not half of it.
        twk_test::write(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                    (s / "args").string() + ".tmp\"\nmv \"" + (s / "args").string() + ".tmp\" \"" +
                                    (s / "args").string() + "\"\n");
        fs::permissions(script, fs::perms::owner_all);
        ::setenv("PATH", (s.path().string() + ":" + old_path).c_str(), 1);
    }
    ~FakeOpener() { ::setenv("PATH", old_path.c_str(), 1); }
    // The opener is a separate process that may still be running when the command returns, so this
    // polls for its record, 200 times 10 ms or about two seconds at most.
    std::string args() {
        for (int i = 0; i < 200 && !fs::exists(s / "args"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return twk_test::slurp(s / "args");
    }
};

TEST(OpenFolder, ExistingFoldersAndHttpsOnly) {
    FakeOpener opener;
    Scratch target;
    // Handed over as typed, this name would look like an option to the opener; the absolute path
    // expected below starts with a slash instead.
    fs::create_directory(target / "-dash");
    const fs::path old = fs::current_path();
    fs::current_path(target.path());
    auto r = open_folder("-dash");
    fs::current_path(old);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(opener.args(), (target / "-dash").string() + "\n") << "one absolute argument";

    // Without this, args() would find the old record at once and return the folder from the first
    // call.
    fs::remove(opener.s / "args");
    EXPECT_FALSE(open_folder("https://example.org/a b").ok()) << "a blank would split the address";
    // The scheme is matched without regard to case, yet the address is passed on exactly as it was
    // given.
    ASSERT_TRUE(open_folder("HTTPS://example.org/page?x=1").ok());
    EXPECT_EQ(opener.args(), "HTTPS://example.org/page?x=1\n");

    twk_test::write(target / "file.txt", "x");
    for (std::string bad : {std::string("http://example.org"), std::string("file:///etc"),
                            (target / "missing").string(), (target / "file.txt").string(), std::string()}) {
        auto refused = open_folder(bad);
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_THAT(refused.error().message(), StartsWith("Failed to open folder: "));
    }
}

TEST(ProbeImage, FormatFromTheNameAndTheDecoderItChooses) {
    Scratch s;
    const img::Image im = Canvas(40, 30).image();
    write_image(s / "a.png", im);
    // All three copies hold the same PNG bytes, so any difference in the results comes from the
    // name alone.
    fs::copy_file(s / "a.png", s / "UPPER.PNG");
    fs::copy_file(s / "a.png", s / "wrong.jpg");
    fs::copy_file(s / "a.png", s / "noext");

    auto up = probe_image_file((s / "UPPER.PNG").string());
    ASSERT_TRUE(up.ok()) << up.error().message();
    EXPECT_EQ(up->width, 40u);
    EXPECT_EQ(up->height, 30u);
    EXPECT_EQ(up->format, "png");
    EXPECT_FALSE(up->has_exif);

    // Valid PNG data under a .jpg name fails because the extension picks the decoder, and a name
    // without an extension picks none.
    EXPECT_THAT(probe_image_file((s / "wrong.jpg").string()).error().message(), StartsWith("Could not open image: "));
    EXPECT_THAT(probe_image_file((s / "noext").string()).error().message(), StartsWith("Could not open image: "));
    const std::string missing = (s / "gone.png").string();
    EXPECT_EQ(probe_image_file(missing).error().message(), "File not found: " + missing);

    // A JPEG carrying an EXIF block.
    auto jpeg = img::encode_jpeg(im, 80);
    ASSERT_TRUE(jpeg.ok());
    auto tiff = testutil::build_tiff({{274, 3, {6}, ""}});
    testutil::write_bytes(s / "exif.jpg", testutil::with_exif(*jpeg, tiff));
    auto ex = probe_image_file((s / "exif.jpg").string());
    ASSERT_TRUE(ex.ok()) << ex.error().message();
    EXPECT_TRUE(ex->has_exif);
    EXPECT_EQ(ex->format, "jpg");
}

}  // namespace
