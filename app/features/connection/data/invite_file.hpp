#pragma once
// The invite file: the current invite code of an app that hosts by itself, kept in the
// application data folder so that the machine's owner can fetch it by their own means while
// nobody is at the host. Readable by its owner only; always replaced whole.

#include <QString>

#include <expected>
#include <filesystem>
#include <optional>

namespace varnik::app {

class InviteFile {
  public:
    // The file "invite.txt" in `folder`, which is created when a code is first written.
    explicit InviteFile(std::filesystem::path folder);

    // The app's data folder as the core library chooses it: "Varnik" inside $APPDATA, else
    // $XDG_DATA_HOME, else $HOME/.local/share; nothing when none of them is set.
    static std::optional<std::filesystem::path> dataFolder();

    const std::filesystem::path& path() const { return path_; }

    // Replaces the file with `code` and a line break; a reader sees the old code or the new one,
    // never part of either. Fails with a sentence naming the file.
    std::expected<void, QString> write(const QString& code);
    // Removes the file; nothing happens when there is none.
    void remove();

  private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
};

}  // namespace varnik::app
