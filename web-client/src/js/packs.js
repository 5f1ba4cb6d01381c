// The packs screen.

window.Dravik = window.Dravik || {};

window.Dravik.packs = {};
