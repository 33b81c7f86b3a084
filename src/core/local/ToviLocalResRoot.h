#pragma once

#include <string>

// The folder that holds one app identity's resources, and the one rule by which local resource
// management removes anything: only from inside this folder. Paths are compared as texts, byte for
// byte, so the paths listed below the root are joined with ToviFileHelper::joinPath, as the storage
// layout joins its own; nothing is normalised.
class ToviLocalResRoot {
public:
    // An empty root contains nothing, so nothing can be removed through it.
    explicit ToviLocalResRoot(std::string root);

    const std::string& path() const { return root_; }

    // Whether the path lies lexically below the root (the root's text, a separator, then one or more
    // non-empty components none of which is "." or "..") and no directory between the root and the
    // path is a symbolic link. The root itself is not contained. The last component may be a link:
    // removing it removes the link, not what it points to.
    bool contains(const std::string& path) const;

    // Removes the file or folder (a folder with everything below it, a link without following it)
    // when contains(path). A path outside the root is left alone with a Warn line; "" is ignored
    // quietly. Removal failures are logged by ToviFileHelper. True when something was removed.
    bool remove(const std::string& path) const;

    // Removes the root itself with everything below it; false for an empty root.
    bool removeAll() const;

private:
    std::string root_;
};
