// Temporary directories and in-process environment changes that undo themselves.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `content` to path()/relative, creating parent directories.
    std::filesystem::path write(const std::filesystem::path& relative,
                                std::string_view content) const;

  private:
    std::filesystem::path path_;
};

// A user's home for one test: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME in separate
// directories (created, but without the program's own subdirectories), plus an empty
// working directory. Nothing of the real user's files is ever touched.
class TempHome {
  public:
    TempHome();

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path home() const { return root() / "home"; }
    std::filesystem::path config_home() const { return root() / "xdg-config"; }
    std::filesystem::path data_home() const { return root() / "xdg-data"; }
    std::filesystem::path work() const { return root() / "work"; }
    // The program's directories under the XDG homes above.
    std::filesystem::path config_dir() const { return config_home() / "korvanta-ml-tui"; }
    std::filesystem::path data_dir() const { return data_home() / "korvanta-ml-tui"; }

    // HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and a minimal PATH, and nothing else: the start of
    // a controlled environment for a child process.
    std::map<std::string, std::string> env() const;

  private:
    TempDir dir_;
};

// Sets and unsets variables of this process; the destructor restores every variable it
// touched to what it was before. Not thread-safe, like the environment itself.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);
    // Unsets every variable whose name starts with `prefix`, ignoring ASCII case.
    void unset_prefix(std::string_view prefix);

  private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Unsets the proxy variables (http_proxy, https_proxy, all_proxy and no_proxy, in lower and
// upper case) for the rest of the process. Every test that talks to a server on the loopback
// calls it: a proxy in the developer's environment would carry those requests elsewhere, and
// no_proxy would decide whether a test's own proxy is used.
void clear_proxy_variables();

// Changes the working directory for the lifetime of the object.
class ScopedCwd {
  public:
    explicit ScopedCwd(const std::filesystem::path& dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

  private:
    std::filesystem::path previous_;
};

// Whole-file helpers; write_file creates parent directories.
void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

// The names of a directory's entries, sorted: what a write or a clear leaves beside a file.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// A file of /proc as it reads now; empty when its process has gone meanwhile (a read of a
// process that ended fails with ESRCH, which a stream's buffer would throw).
std::string proc_text(const std::filesystem::path& path);

}  // namespace korvanta::test
