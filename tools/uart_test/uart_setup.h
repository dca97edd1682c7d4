// The part the two serial test tools share: choose a port and a line
// setting on standard input, open the port and configure it with ioctl 1.
#pragma once

// Returns the open descriptor of the configured port, or -1 once
// "Call cmd IOCPRINT fail" has been printed (the tool then exits with 255).
int uart_setup(void);
