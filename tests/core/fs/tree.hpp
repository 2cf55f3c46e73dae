#pragma once
// A small served tree in a fresh temporary directory, removed afterwards:
//
//   base/www/            the root
//     file.txt "hello", empty.txt, .env, .hidden/a.txt
//     sub/inner.txt, sub/index.html/ (a directory), sub/.dot, sub/up -> ..
//     link_in -> file.txt           link_abs_in -> <base>/www/file.txt
//     link_dir_in -> sub            link_dangling -> nope
//     link_out -> ../outside/secret.txt
//     link_sibling -> ../www2/x.txt link_abs_out -> <base>/outside/secret.txt
//     link_outdir -> ../outside
//     fifo (a named pipe)
//   base/www2/x.txt      a sibling whose name begins with the root's
//   base/outside/secret.txt

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvane::testing_fs {

class TempTree {
public:
    TempTree() {
        std::string tmpl = ::testing::TempDir() + "corvane_fs_XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        base_ = std::filesystem::canonical(tmpl);
        namespace sf = std::filesystem;
        sf::create_directories(www() / "sub" / "index.html");
        sf::create_directories(www() / ".hidden");
        sf::create_directories(base_ / "www2");
        sf::create_directories(base_ / "outside");
        write(www() / "file.txt", "hello");
        write(www() / "empty.txt", "");
        write(www() / ".env", "secret");
        write(www() / ".hidden" / "a.txt", "a");
        write(www() / "sub" / "inner.txt", "inner");
        write(www() / "sub" / ".dot", "dot");
        write(base_ / "www2" / "x.txt", "sibling");
        write(base_ / "outside" / "secret.txt", "outside");
        sf::create_symlink("..", www() / "sub" / "up");
        sf::create_symlink("file.txt", www() / "link_in");
        sf::create_symlink(www() / "file.txt", www() / "link_abs_in");
        sf::create_symlink("sub", www() / "link_dir_in");
        sf::create_symlink("nope", www() / "link_dangling");
        sf::create_symlink("../outside/secret.txt", www() / "link_out");
        sf::create_symlink("../www2/x.txt", www() / "link_sibling");
        sf::create_symlink(base_ / "outside" / "secret.txt", www() / "link_abs_out");
        sf::create_symlink("../outside", www() / "link_outdir");
        if (::mkfifo((www() / "fifo").c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
    }
    ~TempTree() {
        std::error_code ec;
        if (!base_.empty()) std::filesystem::remove_all(base_, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::filesystem::path& base() const { return base_; }
    std::filesystem::path www() const { return base_ / "www"; }

    static void write(const std::filesystem::path& p, const std::string& data) {
        std::ofstream(p, std::ios::binary) << data;
    }

private:
    std::filesystem::path base_;
};

// Everything readable from `fd`'s current position.
inline std::string read_fd(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace corvane::testing_fs
