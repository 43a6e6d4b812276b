/*
 * Receives a file under a temporary name and gives it its final one at the end. PartFile::create
 * claims a name by creating the part file exclusively, write() appends to it, and commit() closes
 * and moves it. The flags owned_ and committed_ decide whether discard(), run by the destructor
 * and by move assignment, deletes the part file.
 */
#include "session/files/part_file.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "desktop/paths.hpp"
#include "session/files/file_names.hpp"

namespace varnik::session::files {

namespace fs = std::filesystem;

namespace {

// Anything at all, a dangling symbolic link included.
bool something_at(const fs::path& path) {
    // The error is dropped because a status that cannot be read counts as nothing there. This
    // check only skips names early; the exclusive creation and the non-replacing move have the
    // final say.
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

fs::path with_part_suffix(const fs::path& path) {
    fs::path part = path;
    // += appends to the last component without a separator, so "a.txt" becomes "a.txt.part" in the
    // same folder.
    part += path_from_utf8(part_suffix);
    return part;
}

bool is_file_exists(const std::error_code& error) {
    return error == std::errc::file_exists;
}

}  // namespace

std::expected<fs::path, ErrorCode> destination_folder(const std::optional<fs::path>& configured) {
    if (!configured) {
        const auto downloads = desktop::downloads_folder();
        if (!downloads) {
            return std::unexpected(ErrorCode::FileIo);
        }
        return *downloads;
    }
    std::error_code error;
    // An existing folder is no error here; the check that follows refuses a path where something
    // other than a folder stands.
    fs::create_directories(*configured, error);
    if (error || !fs::is_directory(*configured, error)) {
        return std::unexpected(ErrorCode::FileIo);
    }
    return *configured;
}

std::expected<PartFile, ErrorCode> PartFile::create(const fs::path& folder, std::string_view name) {
    for (unsigned n = 0; n < name_candidate_count; ++n) {
        const fs::path final_path = folder / path_from_utf8(name_candidate(name, n));
        if (something_at(final_path)) {
            continue;
        }
        auto file = create_exclusive(with_part_suffix(final_path));
        if (file) {
            return PartFile(folder, std::string(name), n, std::move(*file));
        }
        // Only a part file already in place leads on to the next candidate; other errors end the
        // search.
        if (!is_file_exists(file.error())) {
            return std::unexpected(ErrorCode::FileIo);
        }
    }
    return std::unexpected(ErrorCode::FileIo);  // no free file name
}

// The parameters are moved from first, so both paths are built from the members. This relies on
// folder_, name_ and candidate_ being declared before planned_path_, and that before part_path_.
PartFile::PartFile(fs::path folder, std::string name, unsigned candidate, NativeFile file)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      candidate_(candidate),
      planned_path_(folder_ / path_from_utf8(name_candidate(name_, candidate_))),
      part_path_(with_part_suffix(planned_path_)),
      file_(std::move(file)),
      owned_(true) {}

// Ownership leaves the source, so its destructor does not delete the part file this object now
// holds.
PartFile::PartFile(PartFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      candidate_(other.candidate_),
      planned_path_(std::move(other.planned_path_)),
      part_path_(std::move(other.part_path_)),
      file_(std::move(other.file_)),
      committed_(other.committed_),
      owned_(std::exchange(other.owned_, false)) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
    if (this != &other) {
        // An uncommitted part file held so far is deleted before its path is overwritten.
        discard();
        folder_ = std::move(other.folder_);
        name_ = std::move(other.name_);
        candidate_ = other.candidate_;
        planned_path_ = std::move(other.planned_path_);
        part_path_ = std::move(other.part_path_);
        file_ = std::move(other.file_);
        committed_ = other.committed_;
        owned_ = std::exchange(other.owned_, false);
    }
    return *this;
}

PartFile::~PartFile() {
    discard();
}

void PartFile::discard() {
    // Closing comes first because Windows does not delete a file that is open without sharing.
    file_.close();
    if (owned_ && !committed_) {
        std::error_code ignored;
        fs::remove(part_path_, ignored);
    }
    owned_ = false;
}

std::expected<void, ErrorCode> PartFile::write(ByteView data) {
    if (!file_.is_open() || !file_.write_all(data)) {
        return std::unexpected(ErrorCode::FileIo);
    }
    return {};
}

std::expected<fs::path, ErrorCode> PartFile::commit() {
    // Refuses a second commit and an object that was moved from.
    if (!owned_ || committed_) {
        return std::unexpected(ErrorCode::FileIo);
    }
    file_.flush();
    // The handle must be closed before the move, since on Windows the file is open without sharing
    // and could not be renamed.
    file_.close();

    auto moved = rename_no_replace(part_path_, planned_path_);
    if (moved) {
        committed_ = true;
        return planned_path_;
    }
    // After any failure owned_ stays set and committed_ false, so discard() still removes the part
    // file.
    if (!is_file_exists(moved.error())) {
        return std::unexpected(ErrorCode::FileIo);
    }
    // Something took the planned name while the data arrived: the first candidate that is free
    // now, never replacing what is there.
    for (unsigned n = 0; n < name_candidate_count; ++n) {
        // The walk restarts at 0, so a file planned as candidate 2 can end up as candidate 0 if
        // that name has become free. The part file keeps its old name until a move succeeds.
        const fs::path final_path = folder_ / path_from_utf8(name_candidate(name_, n));
        if (something_at(final_path)) {
            continue;
        }
        moved = rename_no_replace(part_path_, final_path);
        if (moved) {
            committed_ = true;
            return final_path;
        }
        // A name taken between the check and the move only leads to the next candidate.
        if (!is_file_exists(moved.error())) {
            return std::unexpected(ErrorCode::FileIo);
        }
    }
    return std::unexpected(ErrorCode::FileIo);  // no free file name
}

}  // namespace varnik::session::files
