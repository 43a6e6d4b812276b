import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The monitor to share, when there is more than one. `monitors` is the MonitorViewModel.
ColumnLayout {
    id: picker
    objectName: "monitor-picker"
    property QtObject monitors: null

    readonly property var list: monitors ? monitors.monitors : []
    visible: list.length >= 2
    spacing: 4

    function label(monitor) {
        return qsTr("Screen %1 (%2×%3)").arg(String(monitor.index + 1)).arg(String(monitor.width))
                                        .arg(String(monitor.height))
               + (monitor.primary ? qsTr(", main") : "");
    }

    // The monitors are read again once the picker is up; the timer goes with the picker, so a
    // picker gone by then asks nothing.
    Timer {
        interval: 0
        running: true
        onTriggered: {
            if (picker.monitors)
                picker.monitors.refresh();
        }
    }

    Label {
        objectName: "monitor-label"
        text: qsTr("Shared screen")
    }
    ComboBox {
        objectName: "monitor-combo"
        Layout.fillWidth: true
        model: picker.list.map(monitor => picker.label(monitor))
        currentIndex: picker.list.findIndex(monitor => monitor.index === picker.monitors.selected)
        onActivated: index => picker.monitors.select(picker.list[index].index)
        FocusRing {}
    }
}
