/*
 * Checks what ServeState::create makes of a configuration: a pinned root directory and a semaphore
 * limiting concurrent file streams, or the error from pinning. Most tests point the root at a
 * fresh TempDir, declared before the state so that the directory is removed only after the state
 * is gone.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "static_files/config.hpp"
#include "runtime/semaphore.hpp"

namespace corvane::static_files::config {
namespace {

namespace stdfs = std::filesystem;

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and the
        // pattern then holds the real name. On failure the process aborts, so no test runs with a
        // path that was never created.
        std::string pattern = (stdfs::temp_directory_path() / "serve-state-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form reports file system failures without throwing, which matters because
        // an exception leaving a destructor ends the process.
        stdfs::remove_all(path_, ec);
    }
    const stdfs::path& path() const { return path_; }

private:
    stdfs::path path_;
};

std::shared_ptr<const ServeConfig> config_with_root(const stdfs::path& root,
                                                    std::uint64_t file_streams = 32) {
    auto c = ServeConfig::defaults();
    c.root = root;
    c.limits.max_file_streams = file_streams;
    return std::make_shared<const ServeConfig>(std::move(c));
}

TEST(ServeState, DefaultConfigurationPinsTheRootWith32Permits) {
    TempDir dir;
    auto config = config_with_root(dir.path());
    auto state = ServeState::create(config);
    ASSERT_TRUE(state.has_value()) << state.error().to_string();
    const auto& s = **state;
    // Comparing shared pointers compares addresses, so an equal copy would fail.
    EXPECT_EQ(s.shared_config(), config);  // the caller's configuration, not a copy
    // The temporary directory may itself lie behind a symlink, hence the canonical form on the
    // expected side.
    EXPECT_EQ(s.root()->root_path(), stdfs::canonical(dir.path()));
    EXPECT_GE(s.root()->root_dir(), 0);
    EXPECT_EQ(s.file_streams()->available_permits(), 32u);

    // Taken without waiting; the 33rd finds none until one is given back.
    std::vector<runtime::SemaphorePermit> held;
    for (int i = 0; i < 32; ++i) {
        auto p = s.file_streams()->try_acquire();
        ASSERT_TRUE(p.has_value());
        held.push_back(std::move(*p));
    }
    EXPECT_FALSE(s.file_streams()->try_acquire().has_value());
    // Destroying a permit gives it back, which makes the next attempt succeed.
    held.pop_back();
    EXPECT_TRUE(s.file_streams()->try_acquire().has_value());
}

TEST(ServeState, ProcessDefaultRootIsTheWorkingDirectory) {
    auto state = ServeState::create(std::make_shared<const ServeConfig>(ServeConfig::defaults()));
    ASSERT_TRUE(state.has_value()) << state.error().to_string();
    EXPECT_EQ((*state)->root()->root_path(), stdfs::canonical(stdfs::current_path()));
    EXPECT_EQ((*state)->file_streams()->available_permits(), 32u);
}

TEST(ServeState, RootThatIsAFileFailsWithThePinningError) {
    TempDir dir;
    const auto file = dir.path() / "plain.txt";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the root is pinned.
    std::ofstream(file) << "not a directory";
    auto config = config_with_root(file);
    auto state = ServeState::create(config);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().to_string(), "root path is not a directory");
    // A count of 1 means that only this test's pointer is left.
    EXPECT_EQ(config.use_count(), 1) << "the failed state released the configuration";
}

TEST(ServeState, MissingRootFailsWithTheOsError) {
    TempDir dir;
    auto state = ServeState::create(config_with_root(dir.path() / "absent"));
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().raw_os_error(), ENOENT);
}

// An oversized limit is lowered to kMaxPermits; creation neither fails nor wraps the number.
TEST(ServeState, FileStreamCountAboveTheSemaphoreMaximumIsClamped) {
    TempDir dir;
    auto state = ServeState::create(config_with_root(dir.path(), UINT64_MAX));
    ASSERT_TRUE(state.has_value()) << state.error().to_string();
    EXPECT_EQ((*state)->file_streams()->available_permits(), runtime::Semaphore::kMaxPermits);
}

}  // namespace
}  // namespace corvane::static_files::config
