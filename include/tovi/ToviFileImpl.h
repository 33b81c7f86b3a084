#pragma once

#include <memory>
#include <string>

#include "tovi/ToviError.h"
#include "tovi/ToviExport.h"
#include "tovi/VELKFileProtocol.h"

// Default unzip implementation: extracts every entry of a zip archive into a destination folder,
// streaming each entry through fixed buffers, so memory does not grow with the archive. The file
// entries of a large archive are inflated on a few of the library's own threads at once, each into
// its own file, with the answer and the files of an extraction in entry order. Nothing is ever
// created outside the destination: names with a ".." segment are skipped, absolute names land
// inside it, outputs are created exclusively and a symbolic link already in the destination is
// never followed. Errors carry the domain "com.tovi.error.file" and their text under
// "LocalizedDescription":
//   1 the archive cannot be opened, 2 its global information cannot be read, 3 an entry's
//   information cannot be read, 4 an output file exists and existing files are not allowed,
//   5 an entry cannot be opened or decoded (also an encrypted entry, a method other than stored and
//   deflate, data that does not inflate, inflates to another size than recorded or fails its
//   checksum; the entry's partial file is removed), 6 an output file cannot be created or written,
//   7 the next entry cannot be reached. Every error ends the extraction at once: the error is that
//   of the first entry in archive order that fails, what was extracted before it stays (the unzip
//   step removes the folder) and nothing of the entries after it does.
class TOVI_EXPORT ToviFileImpl : public VELKFileProtocol {
public:
    ToviFileImpl();
    ToviFileImpl(const ToviFileImpl& other);
    ToviFileImpl(ToviFileImpl&& other) noexcept;
    ToviFileImpl& operator=(const ToviFileImpl& other);
    ToviFileImpl& operator=(ToviFileImpl&& other) noexcept;

    // allowExisting false makes an existing output file error 4; true keeps it and skips the entry.
    // An existing file is never overwritten. text is not read. Empty result on success.
    std::shared_ptr<ToviError> unzipFileAtPath(const std::string& archivePath, const std::string& destination,
                                               bool allowExisting, const std::string& text) override;
};
