/*
 * Keeps the workspace lease registry as one JSON file in a folder D and answers admissions and
 * releases against it. Admission and release each start with open_locked_registry, which makes D,
 * takes the registry lock and reads registry.json. They then change the records in memory and
 * replace the file with write_lease_registry while the lock is still held; the lock drops when the
 * locked registry goes out of scope. Reading goes through parse_lease_registry, which refuses
 * duplicate members and malformed records, and writing goes through serialize_lease_registry,
 * whose output parses back to the same records. Path keys and their overlap decide conflicts, and
 * parent links group sub-task leases into families that may share one folder.
 */
#include "workspace/lease_registry.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <stdexcept>
#include <system_error>

#include "common/json.h"
#include "common/sys_error.h"
#include "common/utf8.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/process_stat.h"
#include "workspace/lease_lock.h"

namespace qv {

namespace {

constexpr const char* kRegistryName = "registry.json";

// Failures of the folder or the file carry this prefix, so callers can match it whatever the
// system text.
std::string lock_failure_text(const std::string& system_text) { return "工作区锁失败：" + system_text; }

std::string_view trim_ascii(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest names the
// problem with its line and column.
std::string reader_message(const std::exception& e) {
  // Only a message of the form "[tag] rest" loses its tag; any other message is passed through
  // whole.
  std::string what = e.what();
  if (!what.empty() && what.front() == '[') {
    const size_t end = what.find("] ");
    if (end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

// A type of its own, so the duplicate check's failure can be caught apart from the library's parse
// errors and keep its own text.
struct DuplicateMember : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs before locking, because the lock folder is made inside D and the lock needs D to exist. An
// existing folder is not an error.
Status ensure_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(lock_failure_text(ec.message()));
  return {};
}

// The owner of a lease, its start time and the admitting process make the id unique
// across processes; the counter makes it unique within one.
Result<std::string> make_lease_id(std::uint32_t owner_pid) {
  // Shared by every thread of the process; fetch_add gives each call a distinct value even when
  // two calls read the same clock.
  static std::atomic<std::uint64_t> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return fail("second time provided was later than self");
  // Uses 128 bits, so seconds times 10^9 cannot overflow. For example, 1.5 s after the epoch gives
  // 1500000000.
  const unsigned __int128 nanos =
      static_cast<unsigned __int128>(now.tv_sec) * 1000000000u + static_cast<unsigned>(now.tv_nsec);
  // std::to_string has no 128-bit overload, so the digits are built by hand, each new one inserted
  // at the front. Zero still yields "0" because the loop runs once.
  std::string digits;
  unsigned __int128 n = nanos;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  // Example: owner 4242, admitted by process 100 at 1500000000 ns on the third call, gives
  // "4242-100-1500000000-2".
  return std::to_string(owner_pid) + "-" + std::to_string(::getpid()) + "-" + digits + "-" +
         std::to_string(counter.fetch_add(1));
}

// Turns one array element into a record and names its index in every error. leaseId, pid, path and
// readOnly are required, parentLeaseId may be absent or null, and unknown members are ignored.
Result<LeaseRecord> record_from_json(const Json& item, size_t index) {
  const std::string where = "leases[" + std::to_string(index) + "]: ";
  if (!item.is_object()) return fail(where + "invalid type: expected a lease record object");
  auto required = [&](const char* key) -> Result<const Json*> {
    auto it = item.find(key);
    if (it == item.end()) return fail(where + "missing field `" + key + "`");
    return &*it;
  };
  LeaseRecord rec;
  auto id = required("leaseId");
  if (!id) return std::move(id).take_error();
  if (!(*id)->is_string()) return fail(where + "invalid type for `leaseId`: expected a string");
  rec.lease_id = (*id)->get<std::string>();
  auto pid = required("pid");
  if (!pid) return std::move(pid).take_error();
  // Accepts only integers from 0 to 4294967295. An unsigned value above that and a negative signed
  // value are refused, and 1.5 is refused because it is not an integer.
  if (!(*pid)->is_number_integer() ||
      ((*pid)->is_number_unsigned() ? (*pid)->get<std::uint64_t>() > 0xFFFFFFFFull
                                    : (*pid)->get<std::int64_t>() < 0)) {
    return fail(where + "invalid value for `pid`: expected an unsigned 32-bit integer");
  }
  rec.pid = static_cast<std::uint32_t>((*pid)->get<std::uint64_t>());
  auto path = required("path");
  if (!path) return std::move(path).take_error();
  if (!(*path)->is_string()) return fail(where + "invalid type for `path`: expected a string");
  rec.path = (*path)->get<std::string>();
  auto ro = required("readOnly");
  if (!ro) return std::move(ro).take_error();
  if (!(*ro)->is_boolean()) return fail(where + "invalid type for `readOnly`: expected a boolean");
  rec.read_only = (*ro)->get<bool>();
  if (auto it = item.find("parentLeaseId"); it != item.end() && !it->is_null()) {
    if (!it->is_string()) return fail(where + "invalid type for `parentLeaseId`: expected a string or null");
    rec.parent_lease_id = it->get<std::string>();
  }
  // Our own later addition: a value we cannot use is read as unknown, never as damage.
  if (auto it = item.find("pidStartTime"); it != item.end() && it->is_number_unsigned()) {
    rec.pid_start_time = it->get<std::uint64_t>();
  }
  return rec;
}

// The registry under its lock: every read-modify-write starts here and keeps the lock
// until its write is done.
struct LockedRegistry {
  // The lock stays taken until the LockedRegistry is destroyed, which happens after the caller has
  // written the file.
  LeaseRegistryLock lock;
  std::vector<LeaseRecord> leases;
};

// Order matters here. D must exist before the lock can be taken, and the file is read only under
// the lock, so no other writer can change it between this read and the caller's write.
Result<LockedRegistry> open_locked_registry(const std::filesystem::path& dir) {
  QV_TRY(ensure_dir(dir));
  auto lock = lock_lease_registry(dir);
  if (!lock) return std::move(lock).take_error();
  auto read = read_lease_registry(dir);
  if (!read) return std::move(read).take_error();
  return LockedRegistry{std::move(*lock), std::move(*read)};
}

}  // namespace

std::filesystem::path lease_lock_dir(const std::filesystem::path& data_dir) {
  return data_dir / "workspace-locks";
}

Result<std::string> lease_path_key(std::string_view path) {
  const std::string_view text = trim_ascii(path);
  if (text.empty()) return std::string();
  if (text.front() != '/') return fail("工作区准入需要绝对路径");
  // Linux gives a leading "//" no meaning of its own, so it keys as "/".
  std::vector<std::string_view> kept;
  // Splits the trimmed text at each "/" and replays the components. For "/a/../../b", "a" is kept,
  // the first ".." removes it, the second finds nothing to remove, and "b" remains, giving "/b".
  size_t pos = 0;
  // The <= also visits the component after the last slash, which may be empty and is then dropped.
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(pos, end - pos);
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    pos = end + 1;
  }
  // With no components left the key is "/", so "/", "/.." and "//" all key as the root.
  std::string key = "/";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) key += '/';
    key += kept[i];
  }
  return key;
}

bool lease_keys_overlap(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a == b) return true;
  // The character after the shared prefix must be "/". So "/work" and "/work-old" do not overlap,
  // and neither do "/a/b" and "/a/bc/d".
  auto is_folder_of = [](std::string_view outer, std::string_view inner) {
    // Only the root key "/" ends with a slash, and it is a folder of every other key, so "/"
    // overlaps "/x".
    if (outer.back() == '/') return inner.substr(0, outer.size()) == outer;
    return inner.size() > outer.size() && inner.substr(0, outer.size()) == outer &&
           inner[outer.size()] == '/';
  };
  return is_folder_of(a, b) || is_folder_of(b, a);
}

// A parent id that names no record ends the walk and is returned itself. For example, "x" with the
// missing parent "gone" has the root "gone".
std::string lease_family_root(const std::vector<LeaseRecord>& leases, const LeaseRecord& record) {
  if (!record.parent_lease_id) return record.lease_id;
  std::string cur = *record.parent_lease_id;
  std::set<std::string> seen{record.lease_id};
  // Parent links always point at earlier records; a hand-edited cycle stops at the
  // first id seen twice.
  while (seen.insert(cur).second) {
    const LeaseRecord* found = nullptr;
    for (const auto& r : leases) {
      if (r.lease_id == cur) {
        found = &r;
        break;
      }
    }
    if (!found || !found->parent_lease_id) return cur;
    cur = *found->parent_lease_id;
  }
  // Reached only when an id repeats. Starting from p in p->q->p, the walk visits q, meets p again
  // and returns p.
  return cur;
}

Result<std::vector<LeaseRecord>> parse_lease_registry(std::string_view text) {
  if (trim_ascii(text).empty()) return std::vector<LeaseRecord>{};
  Json doc;
  try {
    // A member given twice is damage, not "the last one wins".
    std::vector<std::set<std::string>> open_objects;
    // Keeps one set of member names for each object that is still open; a name already in the
    // innermost set throws and ends the parse. Returning true keeps every value, so the callback
    // only checks and never filters.
    Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
      switch (event) {
        case Json::parse_event_t::object_start:
          open_objects.emplace_back();
          break;
        case Json::parse_event_t::object_end:
          if (!open_objects.empty()) open_objects.pop_back();
          break;
        case Json::parse_event_t::key:
          if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
            throw DuplicateMember("duplicate field `" + parsed.get<std::string>() + "`");
          }
          break;
        default:
          break;
      }
      return true;
    };
    doc = Json::parse(text.begin(), text.end(), check);
  } catch (const DuplicateMember& e) {
    return fail(std::string("工作区锁注册表损坏：") + e.what());
  } catch (const Json::exception& e) {
    return fail("工作区锁注册表损坏：" + reader_message(e));
  }
  if (!doc.is_object()) return fail("工作区锁注册表损坏：invalid type: expected an object with `leases`");
  auto leases = doc.find("leases");
  if (leases == doc.end()) return fail("工作区锁注册表损坏：missing field `leases`");
  if (!leases->is_array()) return fail("工作区锁注册表损坏：invalid type for `leases`: expected an array");
  std::vector<LeaseRecord> out;
  out.reserve(leases->size());
  // The first bad record ends the read, and no records are returned.
  for (size_t i = 0; i < leases->size(); ++i) {
    auto rec = record_from_json((*leases)[i], i);
    if (!rec) return fail("工作区锁注册表损坏：" + rec.error());
    out.push_back(std::move(*rec));
  }
  return out;
}

Result<std::vector<LeaseRecord>> read_lease_registry(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / kRegistryName;
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A registry that was never written reads as empty; any other open failure carries the
    // system's text.
    if (errno == ENOENT) return std::vector<LeaseRecord>{};
    return fail(with_system_error("工作区锁失败", errno));
  }
  auto text = read_all_fd(fd.get());
  if (!text) return fail(lock_failure_text(text.error()));
  if (!utf8_is_valid(*text)) return fail(lock_failure_text("stream did not contain valid UTF-8"));
  return parse_lease_registry(*text);
}

Result<std::string> serialize_lease_registry(const std::vector<LeaseRecord>& leases) {
  // OrderedJson keeps insertion order, so each record is written leaseId, pid, path, readOnly,
  // parentLeaseId, pidStartTime. parentLeaseId is always present, as null when absent.
  OrderedJson list = OrderedJson::array();
  for (const auto& r : leases) {
    OrderedJson item = OrderedJson::object();
    item["leaseId"] = r.lease_id;
    item["pid"] = r.pid;
    item["path"] = r.path;
    item["readOnly"] = r.read_only;
    item["parentLeaseId"] = r.parent_lease_id ? OrderedJson(*r.parent_lease_id) : OrderedJson(nullptr);
    if (r.pid_start_time) item["pidStartTime"] = *r.pid_start_time;
    list.push_back(std::move(item));
  }
  OrderedJson doc = OrderedJson::object();
  doc["leases"] = std::move(list);
  // dump throws on a string that is not valid UTF-8; that is reported as a failure here.
  try {
    return doc.dump(2);
  } catch (const OrderedJson::exception& e) {
    return fail("工作区锁序列化失败：" + reader_message(e));
  }
}

Status write_lease_registry(const std::filesystem::path& dir, const std::vector<LeaseRecord>& leases) {
  auto text = serialize_lease_registry(leases);
  if (!text) return std::move(text).take_error();
  Status written = write_file_atomic(dir / kRegistryName, *text);
  if (!written) {
    // The helper names the file before the system's text; the message carries the text.
    std::string message = written.error();
    // Tries the full path first and then the bare name. For "D/registry.json：Permission denied",
    // the result is the lock-failure prefix followed by "Permission denied".
    const std::string prefix = (dir / kRegistryName).string() + "：";
    const std::string short_prefix = std::string(kRegistryName) + "：";
    if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
    else if (message.rfind(short_prefix, 0) == 0) message.erase(0, short_prefix.size());
    return fail(lock_failure_text(message));
  }
  return {};
}

bool is_process_alive(std::uint32_t pid, std::optional<std::uint64_t> start_time) {
  return process_is_running(pid, start_time);
}

Result<std::string> admit_workspace_lease(const std::filesystem::path& dir, std::string_view path,
                                          bool read_only,
                                          const std::optional<std::string>& parent_lease_id,
                                          std::uint32_t owner_pid) {
  auto registry = open_locked_registry(dir);
  if (!registry) return std::move(registry).take_error();
  // Records of ended owners are dropped only from this copy. They leave the file only if this
  // admission reaches its write, so a refused admission leaves the file unchanged.
  std::vector<LeaseRecord> leases;
  for (auto& r : registry->leases) {
    if (is_process_alive(r.pid, r.pid_start_time)) leases.push_back(std::move(r));
  }
  auto key = lease_path_key(path);
  if (!key) return std::move(key).take_error();

  std::optional<std::string> family;
  if (parent_lease_id) {
    const LeaseRecord* parent = nullptr;
    for (const auto& r : leases) {
      if (r.lease_id == *parent_lease_id) {
        parent = &r;
        break;
      }
    }
    // A sub-task needs a parent that survived the pruning above, must be read-only, and must key
    // to exactly the parent's folder. For example, "/w/" qualifies under a parent on "/w".
    if (!parent || !read_only || *key != parent->path) {
      return fail("子任务工作区准入无效：父任务已结束、范围不匹配或请求写权限");
    }
    family = lease_family_root(leases, *parent);
  }
  for (const auto& r : leases) {
    // Skips members of the requester's family, so a read-only child may sit on its writing
    // parent's folder.
    if (family && (r.lease_id == *family || lease_family_root(leases, r) == *family)) continue;
    // Overlapping leases may coexist only when both are read-only. A writer on "/w" refuses a
    // reader on "/w/sub", while two readers on "/w" are both admitted.
    if (lease_keys_overlap(r.path, *key) && !(r.read_only && read_only)) {
      return fail("工作区已有冲突任务：相同或父子目录不能同时写入；请等待任务结束或使用隔离工作区");
    }
  }
  auto id = make_lease_id(owner_pid);
  if (!id) return std::move(id).take_error();
  LeaseRecord rec;
  rec.lease_id = *id;
  rec.pid = owner_pid;
  rec.path = *key;
  rec.read_only = read_only;
  rec.parent_lease_id = parent_lease_id;
  // Only owners that fit a positive pid_t are looked up; owner 0 is stored without a start time.
  if (owner_pid > 0 && owner_pid <= 0x7FFFFFFFu) {
    rec.pid_start_time = process_start_time(static_cast<pid_t>(owner_pid));
  }
  leases.push_back(std::move(rec));
  QV_TRY(write_lease_registry(dir, leases));
  return *id;
}

Status release_workspace_lease(const std::filesystem::path& dir, const std::string& lease_id) {
  // Returns before D is made or the lock taken. Any other id is compared exactly, without
  // trimming.
  if (trim_ascii(lease_id).empty()) return {};
  auto registry = open_locked_registry(dir);
  if (!registry) return std::move(registry).take_error();
  std::vector<LeaseRecord> kept;
  for (auto& r : registry->leases) {
    if (r.lease_id != lease_id) kept.push_back(std::move(r));
  }
  // Rewrites the file even when no record matched; the same records serialize to the same text.
  return write_lease_registry(dir, kept);
}

}  // namespace qv
