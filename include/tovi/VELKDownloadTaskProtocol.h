#pragma once

// Handle of one running download.
class VELKDownloadTaskProtocol {
public:
    virtual ~VELKDownloadTaskProtocol() {}

    // Whether the cancel took effect.
    virtual bool cancel() = 0;
};
