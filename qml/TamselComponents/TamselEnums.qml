pragma Singleton
import QtQuick 2.12

// The library's palette and value-type constants, shared by every control.
Item {
    enum ComboDirection { Up = 0, Down = 1, Centre = 2 }

    enum ValueTypeEnum {
        Raw = 0,
        Gain = 1,
        GainHalfdB = 2,
        GainWholedB = 3,
        Frequency = 4,
        SecondsFrames = 5,
        Seconds256 = 6,
        Seconds96k = 7,
        MillisecondsBallistics = 8,
        Milliseconds96k = 9,
        DelayMetres = 10,
        DelayFeet = 11,
        DelaySamples = 12,
        Balance = 13,
        StereoWidth = 14,
        PEQWidth = 15,
        PEQQ = 16,
        TemperatureC = 17,
        TemperatureF = 18,
        ZepTime = 19,
        CompressorRatio = 20,
        MinutesSeconds256 = 21
    }

    readonly property color gradientTop: "#142d2d"
    readonly property color gradientBottom: "#141414"
    readonly property color background: "#000000"
    readonly property color formBackground: "#751e1e1e"
    readonly property int formBackgroundRadius: 3
    readonly property color tintBright: "#5ad2d2"
    readonly property color tintMid: "#466e6e"
    readonly property color tintDark: "#283c3c"
    readonly property color plainBright: "#ffffff"
    readonly property color plainMid: "#cccccc"
    readonly property color plainDark: "#3c3c3c"
    readonly property color stripBoxBorder: "#6c6c6c"
    readonly property color muteRed: "#b80000"
    // A value shown as it is although it lies outside its control's range.
    readonly property color warning: "#ffa726"
    readonly property color selectedTextBackground: "#466e6e"
    readonly property color selectedTextColour: "#000000"
    readonly property int panelSpacing: 4
}
