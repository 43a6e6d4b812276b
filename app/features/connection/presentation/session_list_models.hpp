#pragma once
// The chat and the file transfers of the session state as list models for the screens' list
// views. Each new state changes only the rows that changed: rows are inserted, removed or changed
// in place, never the whole list reset for one message or one progress step, so a long list
// costs the screens the same per change as a short one. UI thread only.

#include <QAbstractListModel>
#include <QList>

#include <cstdint>

#include "features/connection/domain/session_state.hpp"

namespace varnik::app {

// The chat, oldest first. Each row's "modelData" is a map with "text" and "mine".
class ChatListModel final : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // How many messages of the peer have come since the session started, also those the chat no
    // longer keeps: unread counts are differences of it.
    Q_PROPERTY(int peerTotal READ peerTotal NOTIFY countChanged)

  public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(rows_.size()); }
    int peerTotal() const { return int(peerTotal_); }

    // Takes the state's messages: the ones that left the front are removed, new ones appended;
    // anything else (a new session) resets the model.
    void follow(const SessionState& state);

  signals:
    void countChanged();

  private:
    void resetTo(const SessionState& state);

    QList<ChatMessage> rows_;
    std::uint64_t first_ = 0;  // how many messages had left before rows_[0]
    std::uint64_t peerTotal_ = 0;
};

// The file transfers in arrival order. Each row's "modelData" is a map as
// SessionViewModel::transfers lists them.
class TransferListModel final : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // Rows that wait for this user's answer.
    Q_PROPERTY(int offeredCount READ offeredCount NOTIFY countChanged)

  public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(rows_.size()); }
    int offeredCount() const { return offered_; }

    // Takes the state's transfers: rows whose id left are removed, rows that changed report
    // dataChanged, new ids are inserted where they stand. A list in another order (which the
    // state never makes) resets the model.
    void follow(const QList<FileTransfer>& transfers);

  private:
    void recount();

  signals:
    void countChanged();

  private:
    QList<FileTransfer> rows_;
    int offered_ = 0;
};

// A transfer as the screens read it: "id", "name", "size", "outgoing", "status", "done",
// "fraction" (-1 while the size is unknown), "path" and "errorCode" (empty when absent).
QVariantMap transferMap(const FileTransfer& transfer);

}  // namespace varnik::app
