// LAUNCH.COM: runs one program for the DOS tests and records how it ended.
//
//     LAUNCH errfile statusfile keys memory program [arguments...]
//
// The DOSBox shell cannot send standard error to a file; this launcher does:
// it creates `errfile` and makes it handle 2 for the child. Before the start
// it puts the letters of `keys` ("-" for none) into the BIOS keyboard buffer,
// as if they had been typed, and, when `memory` is a number rather than "-",
// takes memory away so that the child's program block is exactly that many
// paragraphs (see leave_free). It runs `program` (a full name, such as
// \CARVEX.COM) with the rest of the line, as typed, as its command tail, then
// writes one line to `statusfile`:
//
//     status type ticks waiting
//
// the child's exit status and termination type (int 21h 4Dh: 0 normal,
// 1 Ctrl-C), the BIOS clock ticks (18.2 a second) that the run took, and the
// keys still waiting in the keyboard buffer afterwards ("-" for none). When
// the launcher itself fails the line is "launch failed STEP CODE".
#include <stddef.h>
#include <stdint.h>

namespace {

// int 21h with AX, BX, CX, DX; AX comes back; true on carry.
bool dos(uint16_t& ax, uint16_t bx, uint16_t cx, const void* dx)
{
    bool carry;
    uint16_t d = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(dx));
    asm volatile("int $0x21" : "=@ccc"(carry), "+a"(ax), "+b"(bx), "+c"(cx), "+d"(d) : : "memory");
    return carry;
}

uint16_t code_segment()
{
    uint16_t cs;
    asm("movw %%cs, %0" : "=r"(cs));
    return cs;
}

// The BIOS tick count since midnight (int 1Ah, AH = 0: CX:DX).
uint32_t ticks()
{
    uint16_t ax = 0, cx, dx;
    asm volatile("int $0x1a" : "+a"(ax), "=c"(cx), "=d"(dx) : : "memory");
    return static_cast<uint32_t>(cx) << 16 | dx;
}

// Puts one key into the BIOS keyboard buffer (int 16h, AH = 5).
void stuff_key(char c)
{
    uint16_t ax = 0x0500;
    uint16_t cx = static_cast<unsigned char>(c);
    asm volatile("int $0x16" : "+a"(ax), "+c"(cx) : : "memory");
}

// Takes the next waiting key from the BIOS buffer: its character, or -1
// when none waits (int 16h, AH = 1 tests, AH = 0 takes).
int take_key()
{
    uint16_t ax = 0x0100;
    bool none;
    asm volatile("int $0x16" : "=@ccz"(none), "+a"(ax) : : "memory");
    if (none)
        return -1;
    ax = 0;
    asm volatile("int $0x16" : "+a"(ax) : : "memory");
    return ax & 0xff;
}

char line[128];
size_t line_length;

void add(const char* text)
{
    while (*text != '\0' && line_length + 1 < sizeof line)
        line[line_length++] = *text++;
}

void add_number(uint32_t value)
{
    char digits[12];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char one[2] = {0, 0};
    while (n > 0) {
        one[0] = digits[--n];
        add(one);
    }
}

const char* status_file;

[[noreturn]] void finish(int status)
{
    add("\r\n");
    uint16_t ax = 0x3c00;
    if (!dos(ax, 0, 0, status_file)) {
        const uint16_t file = ax;
        ax = 0x4000;
        dos(ax, file, static_cast<uint16_t>(line_length), line);
        ax = 0x3e00;
        dos(ax, file, 0, nullptr);
    }
    ax = static_cast<uint16_t>(0x4c00 | status);
    dos(ax, 0, 0, nullptr);
    __builtin_unreachable();
}

[[noreturn]] void fail(const char* step, uint16_t code)
{
    add("launch failed ");
    add(step);
    add(" ");
    add_number(code);
    finish(1);
}

// int 21h 48h: allocates `paragraphs`; the segment, or 0 with `largest` set
// to the largest block that DOS could give.
uint16_t allocate(uint16_t paragraphs, uint16_t& largest)
{
    bool carry;
    uint16_t ax = 0x4800;
    uint16_t bx = paragraphs;
    asm volatile("int $0x21" : "=@ccc"(carry), "+a"(ax), "+b"(bx) : : "memory");
    largest = bx;
    return carry ? 0 : ax;
}

// Leaves DOS with a largest free block of exactly `paragraphs`, which a
// .COM takes whole as its program block. The child's copy of the
// environment is allocated first, by first fit: a hole of `hole` paragraphs
// is left for it below, so that it does not come out of that block.
void leave_free(uint16_t paragraphs)
{
    constexpr uint16_t hole = 32;
    uint16_t largest;
    const uint16_t placeholder = allocate(hole, largest);
    if (placeholder == 0)
        fail("memory", largest);
    allocate(0xffff, largest);
    // Cutting `hog` paragraphs off the largest block leaves the rest, less
    // one paragraph of DOS's own header, as a block of its own.
    if (largest < paragraphs + 1)
        fail("memory", largest);
    const uint16_t hog = static_cast<uint16_t>(largest - paragraphs - 1);
    if (hog > 0 && allocate(hog, largest) == 0)
        fail("memory", largest);
    uint16_t ax = 0x4900;  // free the hole again (ES = its segment)
    asm volatile(
        "movw %%es, %%dx\n\t"
        "movw %%bx, %%es\n\t"
        "int $0x21\n\t"
        "movw %%dx, %%es"
        : "+a"(ax)
        : "b"(placeholder)
        : "edx", "memory");
}

uint16_t decimal(const char* text)
{
    uint16_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = static_cast<uint16_t>(value * 10 + (*text - '0'));
    return value;
}

// The child's command tail: a count, the text, a carriage return.
struct {
    uint8_t count;
    char text[127];
} tail;

struct [[gnu::packed]] ExecBlock {
    uint16_t environment;  // 0: a copy of ours
    uint16_t tail_offset, tail_segment;
    uint16_t fcb1_offset, fcb1_segment;
    uint16_t fcb2_offset, fcb2_segment;
};
ExecBlock exec_block;
char blank_fcb[16];

// DOS 2 loses every register across 4B00h, SS:SP included: the stack is
// kept here, where CS alone finds it again.
uint32_t saved_esp;
uint16_t saved_ss;

// Runs `program` (4B00h); the DOS error code, or 0 when it ran.
uint16_t run(const char* program)
{
    uint32_t error;
    uint32_t name = reinterpret_cast<uintptr_t>(program);
    uint32_t block = reinterpret_cast<uintptr_t>(&exec_block);
    bool carry;
    asm volatile(
        "pushl %%ebp\n\t"
        "movl %%esp, %%cs:%[esp_save]\n\t"
        "movw %%ss, %%cs:%[ss_save]\n\t"
        "movw $0x4b00, %%ax\n\t"
        "int $0x21\n\t"
        "cli\n\t"
        "movw %%cs:%[ss_save], %%ss\n\t"
        "movl %%cs:%[esp_save], %%esp\n\t"
        "sti\n\t"
        "pushw %%cs\n\t"
        "popw %%ds\n\t"
        "pushw %%cs\n\t"
        "popw %%es\n\t"
        "popl %%ebp\n\t"
        : "=@ccc"(carry), "=a"(error), "+d"(name),
          "+b"(block), [esp_save] "=m"(saved_esp), [ss_save] "=m"(saved_ss)
        :
        : "ecx", "esi", "edi", "memory");
    return carry ? static_cast<uint16_t>(error) : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 6) {
        status_file = argc >= 3 ? argv[2] : "LAUNCH.ST";
        fail("usage", 0);
    }
    status_file = argv[2];

    uint16_t ax = 0x3c00;
    if (dos(ax, 0, 0, argv[1]))
        fail("create", ax);
    const uint16_t error_file = ax;
    ax = 0x4600;  // force handle 2 to be the file
    if (dos(ax, error_file, 2, nullptr))
        fail("redirect", ax);
    ax = 0x3e00;
    dos(ax, error_file, 0, nullptr);

    if (argv[3][0] != '-' || argv[3][1] != '\0') {
        for (const char* key = argv[3]; *key != '\0'; ++key)
            stuff_key(*key);
    }

    // The child's tail is the rest of ours after the fifth word, as it was
    // typed: blanks and tabs reach the child unchanged. The prefix lies at
    // offset 0 of our segment (the empty asm hides the constant address).
    uintptr_t address = 0x80;
    asm("" : "+r"(address));
    const unsigned char* own_tail = reinterpret_cast<const unsigned char*>(address);
    const unsigned count = own_tail[0] < 127 ? own_tail[0] : 126;
    unsigned i = 1;
    for (int word = 0; word < 5; ++word) {
        while (i <= count && own_tail[i] <= ' ')
            ++i;
        while (i <= count && own_tail[i] > ' ')
            ++i;
    }
    for (; i <= count; ++i)
        tail.text[tail.count++] = static_cast<char>(own_tail[i]);
    tail.text[tail.count] = '\r';

    const uint16_t cs = code_segment();
    exec_block.tail_offset = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(&tail));
    exec_block.tail_segment = cs;
    exec_block.fcb1_offset = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(blank_fcb));
    exec_block.fcb1_segment = cs;
    exec_block.fcb2_offset = exec_block.fcb1_offset;
    exec_block.fcb2_segment = cs;

    if (argv[4][0] != '-')
        leave_free(decimal(argv[4]));

    const uint32_t start = ticks();
    const uint16_t error = run(argv[5]);
    const uint32_t elapsed = ticks() - start;
    if (error != 0)
        fail("exec", error);

    ax = 0x4d00;
    dos(ax, 0, 0, nullptr);
    add_number(ax & 0xff);
    add(" ");
    add_number(ax >> 8);
    add(" ");
    add_number(elapsed);
    add(" ");
    char waiting[2] = {0, 0};
    bool any = false;
    for (int key; (key = take_key()) >= 0; any = true) {
        waiting[0] = static_cast<char>(key);
        add(waiting);
    }
    if (!any)
        add("-");
    finish(0);
}
