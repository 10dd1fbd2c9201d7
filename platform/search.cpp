// Directory search: the files a DOS wildcard names, in DOS order.

#include "platform/internal.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

using namespace plat_detail;

namespace {

// '*' any run, '?' one byte, no case.
bool wild_match(const char* p, const char* n) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*n) {
        if (*p == '*') {
            star = p++;
            resume = n;
        } else if (*p == '?' || (*p && upper(*p) == upper(*n))) {
            ++p;
            ++n;
        } else if (star) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*') ++p;
    return *p == '\0';
}

bool dos_match(const std::string& pattern, const std::string& name) {
    if (wild_match(pattern.c_str(), name.c_str())) return true;
    // "NAME.*" also takes a name that has no extension at all.
    if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0 &&
        name.find('.') == std::string::npos)
        return wild_match(pattern.substr(0, pattern.size() - 2).c_str(), name.c_str());
    return false;
}


}  // namespace

std::vector<plat_dirent> plat_find(std::string_view pattern, bool details, int* result,
                                   std::vector<std::string>* not_regular) {
    const std::lock_guard<std::mutex> hold(path_mutex);
    int ignored;
    int& rc = result ? *result : ignored;
    rc = PLAT_OK;
    if (not_regular) not_regular->clear();
    std::vector<plat_dirent> out;
    const std::string p = to_slashes(pattern);
    const std::string dir = dir_of(p);
    const std::string last = last_of(p);
    if (last.empty()) return out;
    if (last.find_first_of("*?") == std::string::npos) {
        // No wildcard: the one file the name reaches, found by the path rules
        // (its exact spelling first) without reading the whole directory; a
        // name the user gave is followed through a link, as it is opened.
        if (last[0] == '.') return out;
        const std::string* elsewhere = known_elsewhere(dir);
        std::string path = elsewhere ? join(*elsewhere, last) : p;
        struct stat st;
        if (sys.stat(path.c_str(), &st) != 0) {
            listing_failed = false;
            path = resolve(p);
            if (listing_failed) {
                rc = noted(PLAT_FAILED, listing_errno, pattern);
                return out;
            }
            if (sys.stat(path.c_str(), &st) != 0) {
                if (errno != ENOENT && errno != ENOTDIR)
                    rc = noted(PLAT_FAILED, errno, pattern);
                else if (!is_dir(dir.empty() ? "." : resolve_dir(dir)))
                    rc = listing_failed ? noted(PLAT_FAILED, listing_errno, dir) : noted(PLAT_MISSING, ENOENT, dir);
                return out;
            }
        }
        if (!S_ISREG(st.st_mode)) return out;
        plat_dirent ent;
        ent.name = last_of(path);
        if (ent.name[0] == '.') return out;
        ent.size = static_cast<std::uint64_t>(st.st_size);
        ent.mtime = static_cast<std::int64_t>(st.st_mtime);
        // Quietly: a TZ not understood is reported where a time is used,
        // not by every search that may never look at the stamps.
        plat_time_to_dos(plat_current_zone(true), ent.mtime, &ent.dos_date, &ent.dos_time);
        out.push_back(std::move(ent));
        return out;
    }
    // A listing starts a new walk over sources: their folder is taken anew.
    {
        const std::lock_guard<std::shared_mutex> source(source_mutex);
        if (source_folder.fd >= 0) sys.close(source_folder.fd);
        source_folder.fd = -1;
    }
    listing_failed = false;
    std::string rdir = resolve_dir(dir);
    // A folder above whose listing failed may be there in another spelling.
    if (listing_failed) {
        rc = noted(PLAT_FAILED, listing_errno, dir);
        return out;
    }
    DIR* d = sys.opendir(rdir.empty() ? "." : rdir.c_str());
    if (!d) {
        rc = noted(errno == ENOENT || errno == ENOTDIR ? PLAT_MISSING : PLAT_FAILED, errno, dir.empty() ? "." : dir);
        return out;
    }
    const plat_zone zone = plat_current_zone(true);
    bool failed = inject(PLAT_CALL_LIST);
    while (struct dirent* e = next_entry(d, &failed)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || !dos_match(last, name)) continue;
        plat_dirent ent;
        ent.name = name;
        // The entry itself, never what a link in its place points to: a
        // link is no ordinary file. Its own type tells a regular file, a
        // link or a folder without a call, when only the names are wanted.
        bool regular = e->d_type == DT_REG, folder = e->d_type == DT_DIR;
        if (details || (e->d_type != DT_REG && e->d_type != DT_LNK && e->d_type != DT_DIR)) {
            struct stat st;
            // Gone since the listing: as if it had never been there.
            if (sys.lstat(join(rdir, name).c_str(), &st) != 0) continue;
            regular = S_ISREG(st.st_mode);
            folder = S_ISDIR(st.st_mode);
            ent.size = static_cast<std::uint64_t>(st.st_size);
            ent.mtime = static_cast<std::int64_t>(st.st_mtime);
            plat_time_to_dos(zone, ent.mtime, &ent.dos_date, &ent.dos_time);
        }
        if (regular)
            out.push_back(std::move(ent));
        else if (not_regular && !folder)
            not_regular->push_back(std::move(name));
    }
    const int listing_err = errno;
    sys.closedir(d);
    if (failed) rc = noted(PLAT_FAILED, listing_err, dir.empty() ? "." : dir);
    // Sorted in place, upper-casing as it compares: a folder of many
    // thousands of messages takes no second copy of its names.
    const auto before = [](const std::string& a, const std::string& b) {
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            const char ua = upper(a[i]), ub = upper(b[i]);
            if (ua != ub) return static_cast<unsigned char>(ua) < static_cast<unsigned char>(ub);
        }
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    };
    std::sort(out.begin(), out.end(), [&](const plat_dirent& a, const plat_dirent& b) { return before(a.name, b.name); });
    if (not_regular) std::sort(not_regular->begin(), not_regular->end(), before);
    return out;
}
