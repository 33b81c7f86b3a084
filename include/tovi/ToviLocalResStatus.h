#pragma once

// What Tovi::resStatusWithId reports of a resource's local copy: a plain enumeration of int width,
// so a host may keep it in an int (int s = ToviLocalResStatus::FileInvalid;) as well as name it
// qualified.
enum ToviLocalResStatus : int {
    Current = 0,        // cached and service item have the same version and the copy is valid
    NotDownloaded = 1,  // no cached item, but the service holds one
    Outdated = 2,       // the cached version is lower than the service's (not validated)
    Rejected = 3,       // the cached item is closed or outside its version rules
    FileInvalid = 4,    // the local file or folder is missing or fails its MD5 check
    NotFound = 5,       // neither a cached nor a service item
    LocalNewer = 6,     // the copy is valid and the service holds no item or a lower version
};
