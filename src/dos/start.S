// Start-up of a tiny-model .COM built with g++ -m16.
//
// DOS enters at offset 0x100 with CS = DS = ES = SS = the program segment
// prefix and the stack at the top of whatever memory it gave us. We check
// that the image, .bss and stack fit, move the stack to just above .bss,
// give the rest of the memory back, zero .bss, split the command tail into
// argv and call main(argc, argv). Its return value is the exit status.
//
// The compiled code is 32-bit code behind operand-size prefixes: it
// addresses locals through the whole of ESP and EBP and returns with retl,
// so the upper halves of ESP and EBP must be zero and main is called with
// calll.
    .code16
    .section .text.entry, "ax", @progbits
    .globl _start
_start:
    cld

    // The word at offset 2 of the prefix is the segment just past our
    // memory; that minus CS is how many paragraphs we may use.
    movw    2, %ax
    movw    %cs, %bx
    subw    %bx, %ax
    cmpw    $__paragraphs, %ax
    jb      no_room

    movl    $__stack_top, %esp
    xorl    %ebp, %ebp

    // Keep only what the program needs (ES is still the prefix).
    movb    $0x4a, %ah
    movw    $__paragraphs, %bx
    int     $0x21

    movw    $__bss_start, %di
    movw    $__bss_end, %cx
    subw    %di, %cx
    xorb    %al, %al
    rep stosb

    // The C++ code passes its first arguments in EAX and EDX (-mregparm=3).
    calll   carvex_dos_arguments    // argc in EAX
    movl    $carvex_dos_argv, %edx
    calll   main

    movb    $0x4c, %ah              // end with AL as the status
    int     $0x21

no_room:
    movb    $0x40, %ah              // write the message to standard error
    movw    $2, %bx
    movw    $no_room_text_end - no_room_text, %cx
    movw    $no_room_text, %dx
    int     $0x21
    movw    $0x4c01, %ax
    int     $0x21

no_room_text:
    .ascii  "Not enough memory\r\n"
no_room_text_end:

    .section .note.GNU-stack, "", @progbits
