// A scripted stand-in for the platform: the input is a string, pieces are
// strings, and any open, read, write, close or poll can be made to fail or to
// carry a break request exactly where a test wants it.
#ifndef CARVEX_SCRIPTED_PLATFORM_HPP
#define CARVEX_SCRIPTED_PLATFORM_HPP

#include <string>
#include <vector>

namespace scripted {

constexpr int never = -1;

struct Script {
    std::string input;  // the bytes of the input file
    bool input_exists = true;
    bool size_known = true;                // a regular file rather than a pipe
    std::vector<int> read_sizes;           // the most each read returns, in turn; then a block
    int fail_create_at = never;            // the n-th piece creation (from 0) fails
    int short_write_at = never;            // the n-th write takes only half its bytes
    int fail_write_at = never;             // the n-th write takes none
    int fail_read_at = never;              // the n-th read reports an error
    int interrupt_read_at = never;         // the n-th read is cut short by a break request
    int fail_close_at = never;             // closing the n-th piece fails
    int break_at_poll = never;             // the n-th poll returns a break request
    int transfer_bound = 0;                // the most one transfer moves; 0: transfers are refused
    int fail_transfer_at = never;          // the n-th transfer fails, moving nothing, ...
    int transfer_failure = 0;              // ... with this result
    int interrupt_write_at = never;        // the n-th write takes half its bytes, then a break
    int change_at_transfer = never;        // the n-th transfer finds the input cut short
    int cut_after_ready = never;           // the input is cut where the n-th byte it showed was
    long long size_said = -1;              // the size the system gives, when not the input's
    std::vector<std::string> input_names;  // piece names that are the input itself
    std::vector<std::string> existing;     // piece names of files there before the run
    struct Alias {
        std::string name;    // this piece name, a hard link, ...
        std::string target;  // ... is the file of this one, which exists
    };
    std::vector<Alias> aliases;
    struct Move {
        int after_piece;   // once this piece (from 0) is made, another program ...
        std::string from;  // ... gives the file of this piece name ...
        std::string to;    // ... this name instead
    };
    std::vector<Move> moves;

    // The world these make, the same for the scripted platform and for any
    // model of a run: the name that `name` is a hard link to, or `name`
    // itself; whether a file of that name was there before the run; whether
    // a name is the input's.
    std::string first_link(const std::string& name) const;
    bool there_before(const std::string& name) const;
    bool is_input(const std::string& name) const;
    // The move that has given a piece's file the name `name`, or taken it
    // from it, once `pieces_made` pieces are made; nullptr when none has.
    const Move* moved(const std::string& name, size_t pieces_made) const;
};

struct Piece {
    std::string name;
    std::string bytes;
};

struct Outcome {
    int status = -1;        // exit status, or -1 when the run ended by a break
    int break_request = 0;  // the request passed to end_by_break
    std::string error;      // everything written to the error stream
    std::vector<Piece> pieces;
    bool input_opened = false;
    int polls = 0;
    int reads = 0;
    int transfers = 0;
    int most_open = 0;                    // the most files open at one time
    int left_open = 0;                    // files still open when the process ended
    int pieces_left_open = 0;             // the same, the input not counted
    bool input_written = false;           // the input or an earlier piece written or emptied
    std::vector<std::string> identified;  // the names looked at before the first piece
    std::vector<std::string> removed;     // pieces removed as empty
    std::vector<std::string> emptied;     // existing files made pieces
};

// Runs the program with `arguments` (the program's own name not included).
Outcome run(const Script& script, const std::vector<std::string>& arguments);

// The pieces joined in the order they were created.
std::string joined(const Outcome& outcome);

// Bytes that differ from block to block and from piece to piece, so that a
// lost, doubled or shifted byte shows.
std::string pattern(size_t size);

}  // namespace scripted

#endif
