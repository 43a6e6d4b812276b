/*
 * Turns each new chat or transfer list into row changes that a list view can follow. Both follow
 * methods return at once when the list still shares its data with the held rows; otherwise they
 * remove, change and insert rows between Qt's begin and end calls, or reset the model when the new
 * list does not continue the old one. They end up holding the new list itself, which makes the
 * next early return possible, and emit countChanged last, when rows and counts agree.
 */
#include "features/connection/presentation/session_list_models.hpp"

#include <QSet>
#include <QVariantMap>

#include <algorithm>

namespace varnik::app {

namespace {

constexpr int modelDataRole = Qt::UserRole + 1;

QHash<int, QByteArray> modelDataRoles() {
    return {{modelDataRole, QByteArrayLiteral("modelData")}};
}

std::uint64_t peerMessages(const QList<ChatMessage>& messages, qsizetype from = 0) {
    return std::uint64_t(std::count_if(messages.begin() + from, messages.end(),
                                       [](const ChatMessage& m) { return !m.mine; }));
}

}  // namespace

QVariantMap transferMap(const FileTransfer& transfer) {
    // The table is indexed by the enum's number, so it must keep the enum's order and gain an
    // entry with each new status.
    static const char* const statuses[] = {"offered", "waiting", "running", "done", "failed"};
    return QVariantMap{
        {QStringLiteral("id"), transfer.id},
        {QStringLiteral("name"), transfer.name},
        {QStringLiteral("size"), double(transfer.size)},
        {QStringLiteral("outgoing"), transfer.outgoing},
        {QStringLiteral("status"), QLatin1String(statuses[int(transfer.status)])},
        {QStringLiteral("done"), double(transfer.done)},
        {QStringLiteral("fraction"), transfer.fraction().value_or(-1.0)},
        {QStringLiteral("path"), transfer.path.value_or(QString())},
        {QStringLiteral("errorCode"), transfer.errorCode.value_or(QString())},
    };
}

// ---- chat ----

int ChatListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(rows_.size());
}

QVariant ChatListModel::data(const QModelIndex& index, int role) const {
    // checkIndex refuses an index that is invalid, out of range or from another model, so the row
    // access below stays in bounds.
    if (role != modelDataRole || !checkIndex(index, CheckIndexOption::IndexIsValid)) {
        return {};
    }
    const ChatMessage& message = rows_[index.row()];
    return QVariantMap{{QStringLiteral("text"), message.text},
                       {QStringLiteral("mine"), message.mine}};
}

QHash<int, QByteArray> ChatListModel::roleNames() const {
    return modelDataRoles();
}

void ChatListModel::resetTo(const SessionState& state) {
    beginResetModel();
    rows_ = state.messages;
    first_ = state.messagesDropped;
    // The count starts over from the messages the state still holds, since dropped ones leave only
    // their number.
    peerTotal_ = peerMessages(rows_);
    endResetModel();
    emit countChanged();
}

void ChatListModel::follow(const SessionState& state) {
    const QList<ChatMessage>& next = state.messages;
    if (next.isSharedWith(rows_) && state.messagesDropped == first_) {
        return;
    }
    // Messages are numbered by arrival, rows_[0] being number first_. With first_ 10 and 5 rows,
    // oldEnd is 15; a state that dropped 12 and holds 6 gives newEnd 18, and next[2], number 14,
    // must then equal the last row.
    const std::uint64_t oldEnd = first_ + std::uint64_t(rows_.size());
    const std::uint64_t newFirst = state.messagesDropped;
    const std::uint64_t newEnd = newFirst + std::uint64_t(next.size());
    // A continuation keeps every message it still has where it was; the newest kept one tells.
    const bool continues =
        newFirst >= first_ && newEnd >= oldEnd &&
        (rows_.isEmpty() || oldEnd <= newFirst ||
         next[qsizetype(oldEnd - 1 - newFirst)] == rows_.back());
    if (!continues) {
        resetTo(state);
        return;
    }
    const bool changed = newFirst != first_ || newEnd != oldEnd;
    // With the numbers above, 12 - 10 = 2 rows go. The cap covers a state that has dropped more
    // messages than there are rows here.
    if (const auto gone = qsizetype(std::min<std::uint64_t>(newFirst - first_, rows_.size()));
        gone > 0) {
        beginRemoveRows({}, 0, int(gone - 1));
        rows_.remove(0, gone);
        endRemoveRows();
    }
    first_ = newFirst;
    // Index in next of the first message not yet held: 15 - 12 = 3 above, so messages 15 to 17
    // become rows 3 to 5.
    const auto from = qsizetype(oldEnd > newFirst ? oldEnd - newFirst : 0);
    if (from < next.size()) {
        beginInsertRows({}, int(rows_.size()), int(rows_.size() + next.size() - from - 1));
        rows_.append(next.mid(from));
        endInsertRows();
        // Removed rows are not subtracted, since the total also covers messages the chat has
        // dropped.
        peerTotal_ += peerMessages(next, from);
    }
    // Equal contents now; sharing them lets the next state with the same chat pass at once.
    rows_ = next;
    if (changed) {
        emit countChanged();
    }
}

// ---- file transfers ----

int TransferListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(rows_.size());
}

QVariant TransferListModel::data(const QModelIndex& index, int role) const {
    if (role != modelDataRole || !checkIndex(index, CheckIndexOption::IndexIsValid)) {
        return {};
    }
    return transferMap(rows_[index.row()]);
}

QHash<int, QByteArray> TransferListModel::roleNames() const {
    return modelDataRoles();
}

void TransferListModel::recount() {
    offered_ = int(std::count_if(rows_.begin(), rows_.end(), [](const FileTransfer& t) {
        return t.status == FileTransferStatus::offered;
    }));
}

void TransferListModel::follow(const QList<FileTransfer>& transfers) {
    if (transfers.isSharedWith(rows_)) {
        return;
    }
    const int countBefore = int(rows_.size());
    const int offeredBefore = offered_;
    QSet<std::uint32_t> nextIds;
    for (const FileTransfer& t : transfers) {
        nextIds.insert(t.id);
    }
    QSet<std::uint32_t> oldIds;
    for (const FileTransfer& t : rows_) {
        oldIds.insert(t.id);
    }
    // Repeated ids (which the state never makes) cannot be followed row by row.
    bool inOrder = nextIds.size() == transfers.size() && oldIds.size() == rows_.size();
    if (inOrder) {
        // Rows whose transfer has gone, in runs from the back.
        for (qsizetype last = rows_.size() - 1; last >= 0; --last) {
            if (nextIds.contains(rows_[last].id)) {
                continue;
            }
            // Working from the back leaves the indexes still to visit unchanged. Ids 1, 2, 3, 4
            // followed by 1, 4 give a single removal of rows 1 to 2.
            qsizetype first = last;
            while (first > 0 && !nextIds.contains(rows_[first - 1].id)) {
                --first;
            }
            beginRemoveRows({}, int(first), int(last));
            rows_.remove(first, last - first + 1);
            endRemoveRows();
            last = first;
        }
        // What is left stands in the new order; new ids go in where they stand.
        qsizetype row = 0;
        // Rows before `row` already match the transfers before `i`. Ids 1, 2 followed by 2, 1 find
        // id 2 held but not at row 0, which ends the walk and leads to the reset.
        for (qsizetype i = 0; i < transfers.size() && inOrder;) {
            const FileTransfer& next = transfers[i];
            if (row < rows_.size() && rows_[row].id == next.id) {
                if (!(rows_[row] == next)) {
                    rows_[row] = next;
                    const QModelIndex changed = index(int(row));
                    emit dataChanged(changed, changed, {modelDataRole});
                }
                ++row;
                ++i;
            } else if (oldIds.contains(next.id)) {
                inOrder = false;  // a row that moved
            } else {
                qsizetype end = i + 1;
                while (end < transfers.size() && !oldIds.contains(transfers[end].id)) {
                    ++end;
                }
                beginInsertRows({}, int(row), int(row + end - i - 1));
                // The blank rows are filled before endInsertRows, so views told of the insertion
                // read the real transfers.
                rows_.insert(row, end - i, FileTransfer{});
                std::copy(transfers.begin() + i, transfers.begin() + end, rows_.begin() + row);
                endInsertRows();
                row += end - i;
                i = end;
            }
        }
    }
    if (!inOrder) {
        beginResetModel();
        rows_ = transfers;
        endResetModel();
    } else {
        // Equal contents from here on; sharing them lets the next unchanged state pass at once.
        rows_ = transfers;
    }
    recount();
    // A progress step changes neither number, so it reports dataChanged alone.
    if (int(rows_.size()) != countBefore || offered_ != offeredBefore) {
        emit countChanged();
    }
}

}  // namespace varnik::app
