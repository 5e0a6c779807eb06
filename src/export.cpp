#include "export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#include "config.hpp"
#include "fileio.hpp"
#include "storage.hpp"
#include "text.hpp"

namespace korvanta {

namespace fs = std::filesystem;

namespace {

// The six values of a point, in the order of the history table's columns.
constexpr std::string_view CSV_HEADER =
    "timestamp,amount_rub,input_tokens,output_tokens,cache_read_tokens,cache_write_tokens\r\n";

[[noreturn]] void throw_write_error(const fs::path& path, int error) {
    throw StorageError("Не удалось записать файл " + visible(path.string()) + ": " +
                       std::generic_category().message(error));
}

// Where the content really goes: a symbolic link is followed to its final target, so the
// link itself survives the rename. A dangling link resolves to the path it names.
fs::path resolve_target(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec)))
        return path;
    const fs::path target = fs::weakly_canonical(path, ec);
    return ec ? path : target;
}

// A file that rename() may replace: a regular file, or nothing yet.
bool replaceable(const fs::path& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0)
        return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

void write_directly(const fs::path& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        throw_write_error(path, errno);
    try {
        write_all(fd, content);
    } catch (const std::system_error& e) {
        ::close(fd);
        throw_write_error(path, e.code().value());
    }
    if (::close(fd) != 0)
        throw_write_error(path, errno);
}

void replace_file(const fs::path& shown, const fs::path& target, std::string_view content) {
    try {
        // 0666 through the umask for a new file; a replaced one keeps its permissions.
        replace_file_whole(target, content, {.keep_existing_mode = true});
    } catch (const std::system_error& e) {
        throw_write_error(shown, e.code().value());
    }
}

}  // namespace

// Laid out by hand: the layout is fixed to the byte, and building a document tree for
// ten years of points costs several times more than writing the text. The layout is the
// common two-blank indented form of JSON writers.
std::string history_json(const std::vector<HistoryPoint>& points) {
    if (points.empty())
        return "[]";
    std::string out = "[\n";
    out.reserve(points.size() * 220);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const HistoryPoint& p = points[i];
        const TokenUsage& t = p.tokens();
        out += "  {\n    \"timestamp\": ";
        out += json_string(p.timestamp().to_string());
        out += ",\n    \"amount_rub\": ";
        out += json_string(p.amount_rub().to_string());
        out += ",\n    \"input_tokens\": " + std::to_string(t.input_tokens());
        out += ",\n    \"output_tokens\": " + std::to_string(t.output_tokens());
        out += ",\n    \"cache_read_tokens\": " + std::to_string(t.cache_read_tokens());
        out += ",\n    \"cache_write_tokens\": " + std::to_string(t.cache_write_tokens());
        out += i + 1 < points.size() ? "\n  },\n" : "\n  }\n";
    }
    out += "]";
    return out;
}

std::string csv_field(std::string_view value) {
    if (value.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(value);
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string history_csv(const std::vector<HistoryPoint>& points) {
    std::string out(CSV_HEADER);
    for (const HistoryPoint& p : points) {
        const TokenUsage& t = p.tokens();
        out += csv_field(p.timestamp().to_string());
        out += ',';
        out += csv_field(p.amount_rub().to_string());
        for (const std::int64_t count :
             {t.input_tokens(), t.output_tokens(), t.cache_read_tokens(), t.cache_write_tokens()}) {
            out += ',';
            out += std::to_string(count);
        }
        out += "\r\n";
    }
    return out;
}

void write_export_file(const fs::path& path, std::string_view content) {
    const fs::path target = resolve_target(path);
    if (replaceable(target))
        replace_file(path, target, content);
    else
        write_directly(path, content);
}

int export_command(const std::string& format, const std::optional<fs::path>& output,
                   const std::function<Timestamp()>& clock) {
    try {
        if (format != "json" && format != "csv") {
            std::fprintf(stderr, "Ошибка: неизвестный формат экспорта %s (json или csv)\n",
                         visible(format).c_str());
            return 2;
        }
        const fs::path path = output ? *output : data_dir() / ("history." + format);
        {
            Storage storage(std::nullopt, clock);
            if (format == "csv")
                storage.export_csv(path);
            else
                storage.export_json(path);
        }
        std::printf("Экспортировано: %s\n", visible(path.string()).c_str());
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Ошибка: %s\n", visible(e.what()).c_str());
    } catch (...) {
        std::fprintf(stderr, "Ошибка: экспорт прерван\n");
    }
    return 1;
}

}  // namespace korvanta
