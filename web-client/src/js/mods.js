// The mods screen.

window.Dravik = window.Dravik || {};

window.Dravik.mods = {};
