#pragma once

class QQmlApplicationEngine;
class cDTDeviceList;

// The program's version, as --version and the About box give it.
inline constexpr const char *kAppVersion = "1.0.0";
// The name its settings and marker go by.
inline constexpr const char *kAppName = "Korvel Ostrand Utility";

// The application-wide look and names, set before any QML is loaded: font,
// Quick Controls style, organisation, window icon, and "qrc:/" as an import
// path so that the component library resolves. Shared by the program and the
// tests that load its window.
void appApplySettings(QQmlApplicationEngine *engine);

// The root-context properties the screens read, and the application name.
void appPublishContext(QQmlApplicationEngine *engine, cDTDeviceList *model);
