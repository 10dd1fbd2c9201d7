#include "tests/testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "msgbase/msgbase.h"

namespace fs = std::filesystem;

std::string fresh_dir() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "misc";
    for (char& c : name)
        if (c == '/') c = '_';
    fs::path dir = fs::path(VEL_SCRATCH) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

bytes_t read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes_t(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const bytes_t& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void write_file(const std::string& path, std::string_view data) {
    write_file(path, to_bytes(data));
}

bool file_exists(const std::string& path) { return fs::exists(path); }

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bytes_t to_bytes(std::string_view s) { return bytes_t(s.begin(), s.end()); }
std::string to_string(const bytes_t& b) { return std::string(b.begin(), b.end()); }

static std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

int run_program(const std::string& program, const std::vector<std::string>& args,
                const std::string& cwd, std::string* out, const std::vector<std::string>& env) {
    std::string outfile = cwd + "/.stdout";
    std::string cmd = "cd " + shell_quote(cwd) + " && env";
    for (const auto& e : env) {
        if (e.find('=') == std::string::npos)
            cmd += " -u " + shell_quote(e);
        else
            cmd += " " + shell_quote(e);
    }
    cmd += " " + shell_quote(std::string(VEL_BIN_DIR) + "/" + program);
    for (const auto& a : args) cmd += " " + shell_quote(a);
    cmd += " > " + shell_quote(outfile);
    int rc = std::system(cmd.c_str());
    if (out) *out = to_string(read_file(outfile));
    fs::remove(outfile);
    if (rc == -1) return -1;
    return WEXITSTATUS(rc);
}

int open_new_base(const std::string& path) {
    vel_close();
    vel_base.path = path;
    int rc = vel_open(10);
    if (rc != 0) return rc;
    vel_create_if_empty(2000, 2000, 0, 10);
    return 0;
}
