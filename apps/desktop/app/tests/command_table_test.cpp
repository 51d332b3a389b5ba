#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

using namespace tarnwick::desktop;

// The program's table: the commands the page may call, each with its kind.
TEST(ProgramCommandTable, CommandsBearTheirNamesAndKinds) {
    // Asynchronous: the long work waits for a worker of its own lane; the rest (a scan, one
    // preview, starting the monitor) is answered promptly whatever long work runs.
    const std::set<std::string> long_commands = {
        "ai_smart_crop",        "yolox_s_detect",          "ai_privacy_blur",
        "ai_upscale_image",     "execute_batch_job",       "ai_detect_objects",
        "ai_blur_background",   "convert_single_image",    "convert_batch_images",
        "ai_remove_background", "filter_files_by_objects", "generate_thumbnails_batch",
        "convert_files_with_progress", "convert_single_image_with_ai",
    };
    const std::set<std::string> async_commands = {"scan_directory", "generate_thumbnail", "start_system_monitoring"};
    const std::set<std::string> sync_commands = {
        "log_info", "log_warn", "log_trace", "log_debug", "log_error", "log_fatal", "probe_image", "open_folder",
        "get_settings", "reset_cancel", "get_log_level", "set_log_level", "request_cancel", "save_batch_job",
        "load_batch_job", "read_text_file", "update_settings", "list_batch_jobs", "detect_hardware",
        "write_text_file", "delete_batch_job", "get_loaded_models", "validate_pipeline", "get_hardware_info",
        "get_batch_jobs_dir", "get_format_warning", "ai_get_device_info", "test_gpu_available",
        "open_batch_jobs_dir", "get_hardware_config", "save_batch_template", "load_batch_template",
        "record_template_run", "mark_onboarding_seen", "get_pipeline_preview", "get_hardware_summary",
        "list_batch_templates", "clear_thumbnail_cache", "suggest_output_format", "delete_batch_template",
        "update_batch_template", "stop_system_monitoring", "get_thumbnail_data_url", "normalize_path_for_cli",
        "check_format_operation", "update_hardware_config", "get_recommended_config", "get_format_capabilities",
        "get_execution_providers", "get_thumbnail_cache_size", "check_model_availability",
        "duplicate_batch_template", "get_supported_input_formats", "ai_get_available_operations",
        "generate_unique_output_path", "get_supported_output_formats", "validate_conversion_settings",
    };
    // The page's dialog plugin, answered promptly on workers.
    const std::set<std::string> plugin_commands = {"plugin:dialog|open", "plugin:dialog|save",
                                                   "plugin:dialog|message", "plugin:dialog|confirm"};

    CommandTable table;
    register_all_commands(table);
    // Every registered name is one of the program's, with its kind. (A name outside these
    // lists is a misspelt or stray command the page could never have called.)
    for (const auto& n : table.names()) {
        const auto* e = table.find(n);
        if (sync_commands.count(n)) EXPECT_EQ(e->kind, CommandKind::Sync) << n;
        else if (long_commands.count(n)) EXPECT_EQ(e->kind, CommandKind::Long) << n;
        else if (async_commands.count(n) || plugin_commands.count(n)) EXPECT_EQ(e->kind, CommandKind::Async) << n;
        else ADD_FAILURE() << "unknown command " << n;
    }
    // And every one of them is there: a command the page calls must not go missing.
    for (const auto* names : {&long_commands, &async_commands, &sync_commands, &plugin_commands})
        for (const auto& n : *names) EXPECT_NE(table.find(n), nullptr) << "not registered: " << n;
}

// The page's tests check each of its calls against a copy of the table (names, argument keys,
// shapes), so that the page cannot drift from the back end unnoticed. Rewrite the copy with
// TARNWICK_UPDATE_PAGE_COMMANDS=1 after changing a command.
TEST(ProgramCommandTable, ThePagesCopyIsCurrent) {
    CommandTable table;
    register_all_commands(table);
    const std::string text = table.describe().dump(2) + "\n";
    const std::filesystem::path copy =
        std::filesystem::path(TARNWICK_SOURCE_DIR) / "apps" / "desktop" / "ui" / "src" / "lib" / "backendCommands.json";
    if (std::getenv("TARNWICK_UPDATE_PAGE_COMMANDS")) {
        std::ofstream(copy, std::ios::binary) << text;
    }
    std::ifstream in(copy, std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, text) << copy << " is out of date: run this test with TARNWICK_UPDATE_PAGE_COMMANDS=1";
}
