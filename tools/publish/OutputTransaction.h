#pragma once

// Changes to the output folder that take effect together or not at all. Everything is written
// before commit, to hidden temporary files in the folder of the file it becomes; commit then only
// links and renames, in the order the steps were staged, so a static server never serves a half
// written file and the last step (all.json) is the one that makes the new tree current. A failure,
// during staging or in commit, undoes every step and removes every temporary file and every folder
// made: the output folder is as it was.

#include <string>
#include <vector>

namespace tovi::publish {

class OutputTransaction {
public:
    OutputTransaction() = default;
    // Undoes everything when commit has not completed; never throws.
    ~OutputTransaction();
    OutputTransaction(const OutputTransaction&) = delete;
    OutputTransaction& operator=(const OutputTransaction&) = delete;

    // Creates the folder and its missing ancestors now; the ones made are removed again on failure.
    // Throws PublishError when a folder cannot be made (or a file is in the way).
    void makeFolders(const std::string& path);

    // A new empty file with a hidden name of its own in the existing folder. Removed at the end,
    // whatever happens; placeNew gives its bytes a lasting name.
    std::string makeTemporary(const std::string& folder);

    // Stages: at commit, the finished temporary's bytes appear at target, which must not exist then
    // (a package is never overwritten: the link fails instead).
    void placeNew(const std::string& temporary, const std::string& target);

    // Writes content to a temporary in target's folder now (synced); at commit it replaces target,
    // or becomes it. The old file is kept aside until commit completes, to be put back on failure.
    void replaceWith(const std::string& target, const std::string& content);

    // Stages: at commit, the file at target goes (kept aside until commit completes).
    void remove(const std::string& target);

    // Runs the staged steps in order, then drops what was kept aside and the temporaries. On a
    // failure undoes the steps done, in reverse, removes the temporaries and the folders made, and
    // throws PublishError. Cleaning up after the last step succeeded never fails the commit.
    void commit();

private:
    enum class Kind { PlaceNew, Replace, Remove };
    struct Step {
        Kind kind;
        std::string source;  // the temporary (PlaceNew, Replace)
        std::string target;
        std::string backup;  // where the old file was kept (Replace of an existing file, Remove)
        bool done = false;
    };

    // A hidden name in the folder that nothing has yet: an empty file made there, or with linkFrom a
    // second link to that file. An existing name is never replaced.
    std::string freshName(const std::string& folder, const std::string& suffix, const std::string& linkFrom);
    void run(Step& step);
    void undo(Step& step);
    void rollBack();

    std::vector<Step> steps_;
    std::vector<std::string> temporaries_;
    std::vector<std::string> madeFolders_;  // in the order made
    std::vector<std::string> touchedFolders_;
    bool committed_ = false;
    unsigned counter_ = 0;
};

}  // namespace tovi::publish
