// The interface's entry: marks the page as started (the boot guard in index.html shows its
// message otherwise).
document.documentElement.setAttribute("data-booted", "");
