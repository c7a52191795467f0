window.__tarvelBuild = "4491821f36";
window.__tarvelReady = true;
