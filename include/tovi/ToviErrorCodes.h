#pragma once

// Codes of errors the library makes beyond those of the remote configuration, the downloads and
// the local checks. Each names its domain and where its text goes.

// "ToviErrorDomain": a step of a load threw; the exception's text is the localized description
// ("unknown exception" for one that is not a standard exception).
inline constexpr int kToviErrorCodeStepException = 1100;
// "ToviErrorDomain": a step of a load was refused by the worker pool because the library is
// shutting down; localized description "load stopped: the worker pool has stopped".
inline constexpr int kToviErrorCodeStepDropped = 1101;
// "ToviErrorDomain", message "facade destroyed": the facade was destroyed (Tovi::Destroy or
// ToviCenter::destorySDK) before the resource's load could answer, or the operation was called on a
// destroyed facade.
inline constexpr int kToviErrorCodeFacadeDestroyed = 1102;
inline constexpr const char* kToviFacadeDestroyedText = "facade destroyed";
// "ToviErrorDomain", message "load could not start": no task could be started for the resource's load.
inline constexpr int kToviErrorCodeLoadNotStarted = 1103;
inline constexpr const char* kToviLoadNotStartedText = "load could not start";
// "ToviErrorDomain", message "load ended without a valid local copy": the resource's load ended
// without an error, yet no valid local copy of it is there to hand over (a configuration answer
// with neither item nor error, a copy removed or switched off meanwhile). A load never succeeds
// without a model.
inline constexpr int kToviErrorCodeLoadWithoutModel = 1104;
inline constexpr const char* kToviLoadWithoutModelText = "load ended without a valid local copy";
// "ToviErrorDomain", message "local record not saved": the key-value storage did not take the
// resource's record (it could not be opened or written), so the load does not count as done; its
// files stay, and a later load records them once the storage works.
inline constexpr int kToviErrorCodeRecordNotSaved = 1105;
inline constexpr const char* kToviRecordNotSavedText = "local record not saved";

// "com.tovi.error.downloader", completion code 200: a running download was cancelled through its
// handle; localized description "download cancelled".
inline constexpr int kToviErrorCodeDownloadCancelled = 1002;
// "com.tovi.error.downloader", completion code 200: the download protocol could not start the
// download (it threw); the localized description is its text.
inline constexpr int kToviErrorCodeDownloadNotStarted = 1003;
