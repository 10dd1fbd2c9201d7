// Case-insensitive paths: a name is found on disk in whatever case it is
// spelled there, folder by folder, and what was found is remembered for the
// rest of the run.

#include "platform/internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

using namespace plat_detail;

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return sys.stat(path.c_str(), &st) == 0;
}

// Names of a folder by their upper-cased spelling: the first in name order
// of those equal without regard to case. Read once per folder, and again
// when a name is not found in it (it may be new).
struct listing {
    std::unordered_map<std::string, std::string> by_upper;
};
std::unordered_map<std::string, listing> listings;

std::string upper_of(std::string_view s) {
    std::string u(s);
    for (char& c : u) c = upper(c);
    return u;
}

bool read_listing(const std::string& dir, listing& l) {
    DIR* d = sys.opendir(dir.empty() ? "." : dir.c_str());
    if (!d) {
        if (errno != ENOENT && errno != ENOTDIR) {
            listing_failed = true;
            listing_errno = errno;
        }
        return false;
    }
    l.by_upper.clear();
    bool failed = inject(PLAT_CALL_LIST);
    while (struct dirent* e = next_entry(d, &failed)) {
        std::string n(e->d_name);
        auto [it, fresh] = l.by_upper.emplace(upper_of(n), n);
        if (!fresh && n < it->second) it->second = n;
    }
    const int e = errno;
    sys.closedir(d);
    if (failed) {
        listing_failed = true;
        listing_errno = e;
    }
    return !failed;
}

// The first entry of `dir` equal to `name` without regard to case, in name order.
std::string find_nocase(const std::string& dir, const std::string& name) {
    const std::string key = upper_of(name);
    auto it = listings.find(dir);
    if (it != listings.end()) {
        auto hit = it->second.by_upper.find(key);
        if (hit != it->second.by_upper.end()) return hit->second;
    }
    listing& l = listings[dir];
    if (!read_listing(dir, l)) {
        listings.erase(dir);
        return {};
    }
    auto hit = l.by_upper.find(key);
    return hit == l.by_upper.end() ? std::string() : hit->second;
}

// Folders resolved before: spelled path -> path on disk. A folder found once
// is used for the rest of the run.
std::unordered_map<std::string, std::string> dir_cache;
// Files opened before under another spelling: spelled path -> path on disk.
std::unordered_map<std::string, std::string> file_cache;

// Opens dir/name (name a single component) for reading with `flags`.
int open_read_in(const std::string& dir, const std::string& name, int flags) {
    if (dir.empty() || dir[0] != '/' || name.empty() || name == "." || name == "..")
        return sys.open(join(dir, name).c_str(), flags, 0666);
    {
        const std::shared_lock<std::shared_mutex> use(source_mutex);
        if (source_folder.fd >= 0 && source_folder.dir == dir)
            return sys.openat(source_folder.fd, name.c_str(), flags, 0666);
    }
    const std::lock_guard<std::shared_mutex> hold(source_mutex);
    if (source_folder.fd < 0 || source_folder.dir != dir) {
        if (source_folder.fd >= 0) sys.close(source_folder.fd);
        source_folder.dir = dir;
        source_folder.fd = sys.open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        // Without a handle (a folder that is not there says so the same way).
        if (source_folder.fd < 0) return sys.open(join(dir, name).c_str(), flags, 0666);
    }
    return sys.openat(source_folder.fd, name.c_str(), flags, 0666);
}

}  // namespace

namespace plat_detail {

std::string to_slashes(std::string_view path) {
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

bool is_dir(const std::string& path) {
    struct stat st;
    return sys.stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct dirent* next_entry(DIR* d, bool* failed) {
    if (*failed) return nullptr;
    errno = 0;
    struct dirent* e = sys.readdir(d);
    if (!e && errno != 0) *failed = true;
    return e;
}

bool listing_failed = false;
int listing_errno = 0;

std::string dir_of(const std::string& p) {
    const std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? "" : (slash == 0 ? "/" : p.substr(0, slash));
}

std::string last_of(const std::string& p) {
    const std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

const std::string* known_elsewhere(const std::string& dir) {
    auto it = dir_cache.find(dir);
    return it != dir_cache.end() && it->second != dir ? &it->second : nullptr;
}

std::string resolve_dir(const std::string& dir) {
    if (dir.empty()) return dir;
    auto it = dir_cache.find(dir);
    if (it != dir_cache.end()) return it->second;
    if (exists(dir)) {
        dir_cache[dir] = dir;
        return dir;
    }

    std::string cur = dir[0] == '/' ? "/" : "";
    std::size_t i = 0;
    while (i < dir.size()) {
        std::size_t j = dir.find('/', i);
        if (j == std::string::npos) j = dir.size();
        std::string comp = dir.substr(i, j - i);
        i = j + 1;
        if (comp.empty()) continue;
        std::string candidate = join(cur, comp);
        if (comp != "." && comp != ".." && !exists(candidate)) {
            std::string match = find_nocase(cur, comp);
            if (!match.empty()) candidate = join(cur, match);
        }
        cur = candidate;
    }
    // Only a folder that exists is remembered: one made later is found then.
    if (is_dir(cur)) dir_cache[dir] = cur;
    return cur;
}

std::string resolve(const std::string& p) {
    if (p.empty()) return p;
    const std::string dir = dir_of(p);
    const std::string last = last_of(p);
    // Where the folder is known under another spelling the exact path cannot
    // exist: look there first.
    if (const std::string* rdir = known_elsewhere(dir)) {
        const std::string joined = join(*rdir, last);
        if (exists(joined)) return joined;
    } else if (exists(p)) {
        return p;
    }
    std::string rdir = resolve_dir(dir);
    std::string joined = join(rdir, last);
    if (last.empty() || last == "." || last == ".." || exists(joined)) return joined;
    std::string match = find_nocase(rdir, last);
    return match.empty() ? joined : join(rdir, match);
}

folder_handle source_folder;

std::shared_mutex source_mutex;

std::mutex path_mutex;

int open_path(std::string_view path, int flags) {
    std::string p = to_slashes(path);
    const int existing = (flags & ~O_CREAT) | O_CLOEXEC;
    const bool reading = (flags & O_ACCMODE) == O_RDONLY && (flags & (O_CREAT | O_TRUNC)) == 0;
    const std::string dir = dir_of(p), last = last_of(p);
    int fd;
    std::string rdir;
    {
        const std::lock_guard<std::mutex> hold(path_mutex);
        if (const std::string* known = known_elsewhere(dir)) rdir = *known;
    }
    if (!rdir.empty()) {
        // The folder is known under another spelling: open the file there.
        fd = reading ? open_read_in(rdir, last, existing) : sys.open(join(rdir, last).c_str(), existing, 0666);
        if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) return fd;
    }
    // The exact spelling always wins, also over a match found before.
    fd = reading ? open_read_in(dir, last, existing) : sys.open(p.c_str(), existing, 0666);
    if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) return fd;
    const std::lock_guard<std::mutex> hold(path_mutex);
    auto it = file_cache.find(p);
    if (it != file_cache.end()) {
        fd = sys.open(it->second.c_str(), existing, 0666);
        if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) return fd;
    }
    listing_failed = false;
    std::string r = resolve(p);
    if (listing_failed) {
        errno = listing_errno;
        return -1;
    }
    if (r != p)
        file_cache[p] = r;
    else if (it != file_cache.end())
        file_cache.erase(it);
    return sys.open(r.c_str(), flags | O_CLOEXEC, 0666);
}

}  // namespace plat_detail

std::string plat_resolve(std::string_view path) {
    const std::lock_guard<std::mutex> hold(path_mutex);
    return resolve(to_slashes(path));
}

void plat_forget_paths() {
    {
        const std::lock_guard<std::mutex> hold(path_mutex);
        listings.clear();
        dir_cache.clear();
        file_cache.clear();
    }
    const std::lock_guard<std::shared_mutex> source(source_mutex);
    if (source_folder.fd >= 0) sys.close(source_folder.fd);
    source_folder.fd = -1;
    source_folder.dir.clear();
}

int plat_path_kind(std::string_view path) {
    if (inject(PLAT_CALL_LENGTH)) return noted(PLAT_FAILED, errno, path);
    const std::lock_guard<std::mutex> hold(path_mutex);
    listing_failed = false;
    const std::string r = resolve(to_slashes(path));
    if (listing_failed) return noted(PLAT_FAILED, listing_errno, path);
    struct stat st;
    if (sys.lstat(r.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? PLAT_MISSING : noted(PLAT_FAILED, errno, path);
    return S_ISREG(st.st_mode) ? PLAT_OK : PLAT_NOT_REGULAR;
}

bool plat_is_folder(std::string_view path) {
    const std::lock_guard<std::mutex> hold(path_mutex);
    std::string p = to_slashes(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    listing_failed = false;
    const std::string r = p.empty() ? "." : resolve_dir(p);
    if (listing_failed) return noted(false, listing_errno, path);
    struct stat st;
    if (sys.stat(r.c_str(), &st) != 0) return noted(false, errno, path);
    return S_ISDIR(st.st_mode) ? true : noted(false, ENOTDIR, path);
}

std::int64_t plat_path_length(std::string_view path) {
    if (inject(PLAT_CALL_LENGTH)) return noted(std::int64_t{-2}, errno, path);
    const std::lock_guard<std::mutex> hold(path_mutex);
    listing_failed = false;
    const std::string r = resolve(to_slashes(path));
    if (listing_failed) return noted(std::int64_t{-2}, listing_errno, path);
    struct stat st;
    if (sys.stat(r.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? -1 : noted(std::int64_t{-2}, errno, path);
    return S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
}
