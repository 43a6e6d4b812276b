import QtQuick
import QtQuick.Controls

ApplicationWindow {
    id: window
    title: "varnik"
    x: 10
    y: 10
    width: 1280
    height: 720
    visible: true
}
