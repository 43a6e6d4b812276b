#pragma once

// The temporary file a received file is written to, beside its planned final name with ".part"
// appended. Created exclusively under the first free candidate name; moved to its final name
// without ever replacing a file; deleted when dropped before that.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error_code.hpp"
#include "session/files/native_file.hpp"

namespace varnik::session::files {

// `configured` when set, else the user's Downloads folder; created with its missing parents.
// FILE_IO when there is none or it cannot be created.
std::expected<std::filesystem::path, ErrorCode> destination_folder(
    const std::optional<std::filesystem::path>& configured);

class PartFile {
  public:
    // Walks the candidates of `name` (a sanitized name) in `folder`: a candidate is skipped when
    // anything exists at its path or its part file cannot be created because one exists; the
    // first part file created makes that candidate the planned final name. FILE_IO for any other
    // creation error and when all candidates are taken.
    static std::expected<PartFile, ErrorCode> create(const std::filesystem::path& folder,
                                                     std::string_view name);

    PartFile(PartFile&& other) noexcept;
    PartFile& operator=(PartFile&& other) noexcept;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    // Closes and deletes the part file unless it was committed.
    ~PartFile();

    // FILE_IO when the bytes cannot be written.
    std::expected<void, ErrorCode> write(ByteView data);

    // Flushes (a flush failure is ignored), closes and moves the part file to the planned final
    // path, or, when something has appeared there meanwhile, to the first free candidate; never
    // replaces a file. Returns the final path; the part file is then committed and stays.
    // FILE_IO when no name is free or the move fails; the part file is deleted later as usual.
    std::expected<std::filesystem::path, ErrorCode> commit();

    const std::filesystem::path& part_path() const { return part_path_; }
    const std::filesystem::path& planned_path() const { return planned_path_; }

  private:
    PartFile(std::filesystem::path folder, std::string name, unsigned candidate, NativeFile file);
    void discard();

    std::filesystem::path folder_;
    std::string name_;        // the sanitized name the candidates are made from
    unsigned candidate_ = 0;  // index of the planned final name
    std::filesystem::path planned_path_;
    std::filesystem::path part_path_;
    NativeFile file_;
    bool committed_ = false;
    bool owned_ = false;  // false once moved from
};

}  // namespace varnik::session::files
