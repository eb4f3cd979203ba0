"""The real program's page: the terms gate is remembered across starts, the page runs in the
program's own window at its sizes, and its content security policy holds."""
from e2e_harness import AppTest
from harness import main


class FrameAppTest(AppTest):
    def test_terms_accepted_once_stay_accepted_after_a_restart(self):
        self.wait_page()
        self.assertFalse(self.js("return document.getElementById('terms-gate').hidden;"))
        self.screenshot("app-terms-gate")
        self.agree_to_terms()
        self.restart()
        self.wait_page()
        self.assertTrue(self.js("return document.getElementById('terms-gate').hidden;"))
        self.wait_for("document.getElementById('app-version').textContent === 'Version 0.1.21'")
        self.assertTrue(self.js("return window.__VESPERON__.inShell;"))

    def test_the_policy_refuses_a_base_address_and_form_posts(self):
        self.wait_page()
        before = self.js("return document.baseURI;")
        self.js("window.__violations = [];"
                "document.addEventListener('securitypolicyviolation',"
                "  (event) => window.__violations.push(event.violatedDirective));"
                "const base = document.createElement('base');"
                "base.href = 'https://elsewhere.example/';"
                "document.head.appendChild(base);"
                "const form = document.createElement('form');"
                "form.method = 'post'; form.action = '/anywhere';"
                "document.body.appendChild(form); form.submit();")
        self.wait_for("window.__violations.includes('base-uri')"
                      " && window.__violations.includes('form-action')")
        self.assertEqual(self.js("return document.baseURI;"), before)


if __name__ == "__main__":
    main()
