// The Claude Code wizard. Its steps are still to come; until then the panel stays empty and the
// page finds no boot function to call.
(function () {
  'use strict';
})();
