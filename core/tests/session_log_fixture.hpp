#pragma once
// A test fixture that points the per-user folder at a fresh temporary folder, clears what a
// previous test published to the session log, and restores the environment afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "file_test_util.hpp"
#include "tarnwick/logging/session_log.hpp"
#include "tarnwick/platform/paths.hpp"

namespace twk_test {

class SessionLogFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = tarnwick::TempDir::create("twk-session-");
        ASSERT_TRUE(d.ok());
        dir_.emplace(std::move(*d));
        env_.set("LOCALAPPDATA", dir_->path().string());
        env_.set(tarnwick::kSessionLogEnv, std::nullopt);
        tarnwick::detail::reset_session_log_for_tests();
    }
    void TearDown() override { tarnwick::detail::reset_session_log_for_tests(); }

    std::filesystem::path logs() const { return dir_->path() / "Tarnwick" / "logs"; }
    std::vector<std::filesystem::path> log_files() const {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(logs(), ec)) out.push_back(e.path());
        return out;
    }

    ScopedEnv env_{"LOCALAPPDATA", "XDG_DATA_HOME", "HOME", tarnwick::kSessionLogEnv};
    std::optional<tarnwick::TempDir> dir_;
};

}  // namespace twk_test
